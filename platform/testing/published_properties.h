// A GoogleTest check of a class's published-property list: names in order,
// type kinds, and whether each is readable, writable and stored.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/component.h"
#include "platform/typinfo.h"

namespace platform::testing {

struct PropertyRow {
  const char* name;
  TTypeKind kind;
  bool writable;
  bool stored;
};

inline void ExpectPublishedProperties(const TComponent& instance, const std::vector<PropertyRow>& rows) {
  std::vector<const TPropInfo*> props = GetPropList(instance);
  ASSERT_EQ(props.size(), rows.size());
  for (size_t i = 0; i < props.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(props[i]->name, rows[i].name);
    EXPECT_EQ(props[i]->type->Kind(), rows[i].kind);
    EXPECT_TRUE(props[i]->IsReadable());
    EXPECT_EQ(props[i]->IsWritable(), rows[i].writable);
    EXPECT_EQ(props[i]->IsStored(), rows[i].stored);
  }
}

}  // namespace platform::testing
