// The Qt Designer plugin of Mdbcare's package modules.
//
// When Qt Designer (or anything else through QPluginLoader) loads the
// plugin, it installs package modules the way the mdbcare-designer host
// does (designer/package_loader.h: the module is checked, opened, its
// units initialised and registered). Which modules: those named in
// MDBCARE_DESIGNER_PACKAGES (module paths separated by ':'), or, when that
// is unset, the ones installed with `mdbcare-designer install` (the host's
// remembered list). Every component a package registers becomes one custom
// widget in Designer's widget box: under its palette page ("Data Access"),
// named after its class, with its palette bitmap as icon and the package's
// description as tooltip. A package that cannot be installed is reported
// with qWarning and left out.
//
// The packages stay installed as long as the plugin object or any widget
// made from them lives, and to the end of the process once Qt deletes the
// plugin object (which it does only as the process exits).
#pragma once

#include <QObject>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>
#include <memory>
#include <vector>

namespace mdbcare::designer {
class LoadedPackage;
}

namespace mdbcare::qtdesigner {

class MdbcareDesignerPlugin : public QObject, public QDesignerCustomWidgetCollectionInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QDesignerCustomWidgetCollectionInterface")
  Q_INTERFACES(QDesignerCustomWidgetCollectionInterface)

 public:
  explicit MdbcareDesignerPlugin(QObject* parent = nullptr);
  ~MdbcareDesignerPlugin() override;

  QList<QDesignerCustomWidgetInterface*> customWidgets() const override;
  // Why packages could not be installed, one message each.
  QStringList problems() const { return problems_; }

 private:
  // Adds the components of `package`, kept alive by `keep`.
  void Add(std::shared_ptr<const void> keep, const designer::LoadedPackage& package);

  std::vector<std::shared_ptr<const void>> packages_;
  QList<QDesignerCustomWidgetInterface*> widgets_;
  QStringList problems_;
};

}  // namespace mdbcare::qtdesigner
