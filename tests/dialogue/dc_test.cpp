// Tests of the dialogue compiler.
