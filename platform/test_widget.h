// A component class for the component-model tests: one property of each
// kind, a read-only one and a writable one that is not stored.
#pragma once

#include <cstdint>
#include <string>

#include "platform/component.h"

namespace platform::testing {

enum class Shade : uint8_t { kLight, kMedium, kDark };

class TWidget : public TComponent {
 public:
  explicit TWidget(TComponent* owner) : TComponent(owner) { ++live; }
  ~TWidget() override {
    --live;
    ++destroyed;
  }

  static TComponentClass StaticClass() {
    static const TTypeInfo shade_type = TTypeInfo::Enumeration("TShade", {"shLight", "shMedium", "shDark"});
    static const TClass cls("TWidget", TComponent::StaticClass(), &ConstructComponent<TWidget>,
                            {
                                FieldProperty("Shade", shade_type, &TWidget::shade_, PropAccess::kReadWrite),
                                FieldProperty("Caption", StringType(), &TWidget::caption_, PropAccess::kReadWrite),
                                FieldProperty("Count", IntegerType(), &TWidget::count_, PropAccess::kReadWrite),
                                FieldProperty("Version", StringType(), &TWidget::version_, PropAccess::kReadOnly),
                                [] {
                                  TPropInfo p = FieldProperty("Scratch", StringType(), &TWidget::scratch_,
                                                              PropAccess::kReadWrite);
                                  p.stored_flag = false;
                                  return p;
                                }(),
                            });
    return &cls;
  }
  TComponentClass ClassType() const override { return StaticClass(); }
  void Loaded() override { loaded = true; }

  Shade shade() const { return shade_; }
  const std::string& caption() const { return caption_; }
  int32_t count() const { return count_; }
  const std::string& version() const { return version_; }
  bool loaded = false;

  // Totals over the whole process that nothing here resets, so a test should compare with the
  // values it started from.
  static inline int live = 0;
  static inline int destroyed = 0;

 private:
  Shade shade_ = Shade::kLight;
  std::string caption_;
  int32_t count_ = 0;
  std::string version_ = "widget 1.0";
  std::string scratch_;
};

}  // namespace platform::testing
