/*
 * Registers one empty test case, which passes without checking anything.
 */
#include <gtest/gtest.h>
TEST(Repair, Placeholder) {}
