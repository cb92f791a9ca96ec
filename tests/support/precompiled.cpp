// The translation unit that builds the test executables' precompiled headers.
