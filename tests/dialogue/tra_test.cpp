// Tests of translation tables and string resolution.
