// A small shared object whose symbols the ELF tests rename and look up.
extern "C" {
int FixtureFirst() { return 1; }
int FixtureSecond() { return 2; }
int PlaceholderName() asm("_GetPackageInfoTable");
int PlaceholderName() { return 42; }
int FixtureThird() { return 3; }
}
