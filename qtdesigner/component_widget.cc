/*
 * Puts a package component behind a Qt widget. The constructor creates the component from its
 * class record, painting uses only the bitmap, and the Qt property accessors look up the
 * component's published properties by name on each call, so the widget holds no second copy of
 * their values.
 */
#include "qtdesigner/component_widget.h"

#include <QMetaEnum>
#include <QPainter>
#include <string>

#include "platform/component.h"
#include "platform/typinfo.h"

namespace mdbcare::qtdesigner {

ComponentWidget::ComponentWidget(std::shared_ptr<const void> package, const platform::TClass* cls, const QImage& bitmap,
                                 bool design_time, QWidget* parent)
    : QWidget(parent),
      package_(std::move(package)),
      component_(cls->Create(nullptr)),
      bitmap_(QPixmap::fromImage(bitmap)),
      design_time_(design_time) {
  setToolTip(QString::fromStdString(cls->ClassName()));
  setFixedSize(sizeHint());
  // An explicit hide() keeps the widget hidden when its parent form is shown later.
  if (!design_time_) hide();
}

ComponentWidget::~ComponentWidget() {
  component_.reset();  // before the package it comes from can go
}

// At least 24 x 24 plus 2 pixels of frame on each side: a 32 x 32 bitmap gives 36 x 36, a missing
// one 28 x 28.
QSize ComponentWidget::sizeHint() const { return bitmap_.size().expandedTo(QSize(24, 24)) + QSize(4, 4); }

void ComponentWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().button());
  p.setPen(palette().color(QPalette::Mid));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.drawPixmap((width() - bitmap_.width()) / 2, (height() - bitmap_.height()) / 2, bitmap_);
}

ComponentWidget* MakeComponentWidget(std::shared_ptr<const void> package, const platform::TClass* cls,
                                     const QImage& bitmap, bool design_time, QWidget* parent) {
  if (cls->ClassName() == "TkepUtility") return new ::TkepUtility(std::move(package), cls, bitmap, design_time, parent);
  return new ComponentWidget(std::move(package), cls, bitmap, design_time, parent);
}

}  // namespace mdbcare::qtdesigner

// Matches by identifier rather than by number; an identifier unknown to this enumeration reads as
// fkepCompact.
TkepUtility::TkepUtility_Options TkepUtility::options() const {
  const QMetaEnum e = QMetaEnum::fromType<TkepUtility_Options>();
  const std::string id = platform::GetEnumProp(component(), "Options");
  bool ok = false;
  const int value = e.keyToValue(id.c_str(), &ok);
  return ok ? static_cast<TkepUtility_Options>(value) : fkepCompact;
}

void TkepUtility::setOptions(TkepUtility_Options options) {
  // valueToKey gives null for a number outside the enumeration, and the component then keeps its
  // old setting. 2 is passed on as "fkepRepairCompact".
  const char* id = QMetaEnum::fromType<TkepUtility_Options>().valueToKey(options);
  if (id != nullptr) platform::SetEnumProp(component(), "Options", id);
}

QString TkepUtility::MDBFileName() const {
  return QString::fromStdString(platform::GetStrProp(component(), "MDBFileName"));
}

void TkepUtility::setMDBFileName(const QString& name) {
  platform::SetStrProp(component(), "MDBFileName", name.toStdString());
}

QString TkepUtility::About() const { return QString::fromStdString(platform::GetStrProp(component(), "About")); }
