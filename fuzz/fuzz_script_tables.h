#pragma once
// Small IDS tables for the script fuzz targets, put straight into the run's
// cache so that compiling and emitting need no game files (with the object
// specifiers of every game). Tables missing from the cache fail cleanly
// through the empty game.

#include <cstddef>

#include "resources/game.h"
#include "script/ids.h"

namespace korvo::fuzz {

inline void install_script_tables() {
  struct Table {
    const char* name;
    const char* text;
  } tables[] = {
      {"TRIGGER",
       "IDS V1.0\n0x4023 True()\n0x401C See(O:Object*)\n0x400F Global(S:Name*,S:Area*,I:Value*)\n"
       "0x4089 OR(I:OrCount*)\n0x4051 Dead(S:Name*)\n0x4030 CheckStat(O:Object*,I:Value*,I:Stat*Stats)\n"
       "0x4061 HasItem(S:ResRef*,O:Object*)\n0x4001 AtPoint(P:Where*)\n0x4002 Two(S:A*,S:B*)\n"
       "0x4002 None()\n0x40E3 NearLocation(O:Object*,I:PointX*,I:PointY*,I:Range*)\n"
       "0x4075 PCCanSeePoint(P:Point*)\n"},
      {"ACTION",
       "IDS V1.0\n1 ActionOverride(O:Actor*,A:Action*)\n3 Attack(O:Target*)\n36 Continue()\n"
       "30 SetGlobal(S:Name*,S:Area*,I:Value*)\n23 MoveToPoint(P:Point*)\n"
       "7 CreateCreature(S:NewObject*,P:Location*,I:Face*)\n151 DisplayString(O:Object*,I:StrRef*)\n"
       "31 Spell(O:Target*,I:Spell*Spell)\n31 SpellRES(S:RES*,O:Target*)\n"
       "246 CreateCreatureAtLocation(S:GLOBAL*,S:Area*,S:ResRef*)\n"
       "293 BitGlobal(S:Name*,S:Area*,I:Value*,I:Mode*)\n"
       "300 IncrementGlobalOnce(S:Name*,S:Area*,S:Name2*,S:Area2*,I:Value*)\n"
       "320 GlobalAddGlobal(S:Name1*,S:Area1*,S:Name2*,S:Area2*)\n"
       "377 SetGlobalTimerRandom(S:Name*,S:Area*,I:Min*,I:Max*)\n"},
      {"OBJECT", "x\n0 Nothing\n1 Myself\n14 LastSeenBy\n21 Player1\n42 NearestEnemyOf\n"},
      {"EA", "x\n2 PC\n200 ENEMY\n"},
      {"GENERAL", "x\n1 HUMANOID\n"},
      {"RACE", "x\n4 DWARF\n"},
      {"CLASS", "x\n1 MAGE\n"},
      {"SPECIFIC", "x\n1 NORMAL\n"},
      {"GENDER", "x\n1 MALE\n"},
      {"ALIGN", "x\n0x11 LAWFUL_GOOD\n"},
      {"STATS", "x\n36 STR\n"},
      // The specifiers of the other games' objects.
      {"ALIGNMNT", "x\n0x11 LAWFUL_GOOD\n"},
      {"SUBRACE", "x\n0x20001 ELF_DROW\n"},
      {"CLASSMSK", "x\n0x1 BARBARIAN\n0x10 FIGHTER\n"},
      {"FACTION", "x\n16 DOOMGUARD\n"},
      {"TEAM", "x\n25 VARGOUILLES\n"},
      {"SPELL", "x\n2112 WIZARD_MAGIC_MISSILE\n"},
  };
  auto& cache = script::ids_cache().tables;
  if (!cache.empty()) return;
  for (const Table& t : tables) cache.emplace(t.name, script::parse_ids(t.text, t.name));
}

// The game a fuzz input is compiled or emitted for, chosen by one number.
inline resources::GameVariant variant_for(std::size_t n) {
  constexpr resources::GameVariant kAll[] = {resources::GameVariant::bg2, resources::GameVariant::bg1,
                                             resources::GameVariant::ee,  resources::GameVariant::iwd,
                                             resources::GameVariant::iwd2, resources::GameVariant::pst};
  return kAll[n % std::size(kAll)];
}

}  // namespace korvo::fuzz
