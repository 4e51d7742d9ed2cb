// Non-visual components on a Qt form.
//
// A component of a package module has no window of its own. On a form in
// Qt Designer it is shown as its palette bitmap in a small frame, so that it
// can be selected, moved and edited; outside the designer (a form loaded at
// run time) it is hidden. Each ComponentWidget holds an instance of the
// component's class, made through the class record its package registered,
// and keeps the package loaded as long as the instance lives.
//
// TkepUtility (below) publishes TkepUtility's properties to Qt's property
// system, read and written on the component itself: Options (its
// enumeration, the same identifiers) and MDBFileName are writable, About
// is read-only, so Designer's property editor shows it and does not let it
// be changed (and never writes it to the .ui file).
#pragma once

#include <QPixmap>
#include <QWidget>
#include <memory>

namespace platform {
class TComponent;
class TClass;
}  // namespace platform

namespace mdbcare::qtdesigner {

class ComponentWidget : public QWidget {
  Q_OBJECT

 public:
  // `package` is kept alive with the instance of `cls` made here.
  ComponentWidget(std::shared_ptr<const void> package, const platform::TClass* cls, const QImage& bitmap,
                  bool design_time, QWidget* parent);
  ~ComponentWidget() override;

  platform::TComponent& component() const { return *component_; }
  bool designTime() const { return design_time_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::shared_ptr<const void> package_;
  std::unique_ptr<platform::TComponent> component_;
  QPixmap bitmap_;
  bool design_time_;
};

}  // namespace mdbcare::qtdesigner

// TkepUtility on a Qt form. Qt Designer wants the widget's class to bear
// the name of the component in its widget box, so it is TkepUtility here
// too, outside any namespace (the component itself is
// kepUtility::TkepUtility).
class TkepUtility : public mdbcare::qtdesigner::ComponentWidget {
  Q_OBJECT
  Q_PROPERTY(TkepUtility_Options Options READ options WRITE setOptions)
  Q_PROPERTY(QString MDBFileName READ MDBFileName WRITE setMDBFileName)
  Q_PROPERTY(QString About READ About)

 public:
  // The component's TkepUtility_Options, identifier for identifier.
  enum TkepUtility_Options { fkepCompact, fkepRepair, fkepRepairCompact, fkepCreateDataBase };
  Q_ENUM(TkepUtility_Options)

  using ComponentWidget::ComponentWidget;

  TkepUtility_Options options() const;
  void setOptions(TkepUtility_Options options);
  QString MDBFileName() const;
  void setMDBFileName(const QString& name);
  QString About() const;
};

namespace mdbcare::qtdesigner {

// The widget for an instance of `cls`: a ::TkepUtility for
// TkepUtility, a plain ComponentWidget for any other class.
ComponentWidget* MakeComponentWidget(std::shared_ptr<const void> package, const platform::TClass* cls,
                                     const QImage& bitmap, bool design_time, QWidget* parent);

}  // namespace mdbcare::qtdesigner
