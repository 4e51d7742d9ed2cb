/*
 * Turns installed package modules into Qt Designer custom widgets. The plugin's constructor loads
 * the packages and makes one ComponentPlugin for each registered component; customWidgets() hands
 * these out, and their createWidget() makes the widgets for forms. One shared owner travels along
 * this path, from the plugin object through each ComponentPlugin into each widget, so class
 * records stay valid for whichever of them lives longest. Calling initialize() with a form editor
 * before createWidget() is what makes widgets visible and adds the About menu.
 */
#include "qtdesigner/mdbcare_plugin.h"

#include <QAction>
#include <QIcon>
#include <QMessageBox>
#include <QtDesigner/QDesignerFormEditorInterface>
#include <QtDesigner/QDesignerTaskMenuExtension>
#include <QtDesigner/QExtensionFactory>
#include <QtDesigner/QExtensionManager>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>
#include <cstdlib>

#include "designer/host.h"
#include "designer/package_loader.h"
#include "platform/component.h"
#include "platform/qt/palette_image.h"
#include "qtdesigner/component_widget.h"

namespace mdbcare::qtdesigner {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// "About TkepUtility..." in the component's context menu on a form: the
// component's About text, shown and not editable. (Designer's property
// sheet leaves out properties that cannot be written, and every property
// it shows can be edited, so About cannot be shown read-only there.)
class AboutMenu : public QObject, public QDesignerTaskMenuExtension {
  Q_OBJECT
  Q_INTERFACES(QDesignerTaskMenuExtension)

 public:
  AboutMenu(::TkepUtility* widget, QObject* parent) : QObject(parent), widget_(widget) {
    action_ = new QAction("About TkepUtility...", this);
    connect(action_, &QAction::triggered, this, [this] {
      // The text is read when the action is triggered, so the box shows the component's current
      // value.
      QMessageBox box(QMessageBox::Information, "About TkepUtility", widget_->About(), QMessageBox::Ok,
                      widget_->window());
      // The default format detects rich text, which would interpret About text that looks like
      // markup.
      box.setTextFormat(Qt::PlainText);
      box.exec();
    });
  }
  QAction* preferredEditAction() const override { return nullptr; }
  QList<QAction*> taskActions() const override { return {action_}; }

 private:
  ::TkepUtility* widget_;
  QAction* action_;
};

class AboutMenuFactory : public QExtensionFactory {
 public:
  explicit AboutMenuFactory(QExtensionManager* parent) : QExtensionFactory(parent) {}

 protected:
  // Null tells the extension manager that this factory has nothing for the object, so it can ask
  // others. Plain ComponentWidgets fail the cast and get no About menu.
  QObject* createExtension(QObject* object, const QString& iid, QObject* parent) const override {
    auto* utility = qobject_cast<::TkepUtility*>(object);
    if (utility == nullptr || iid != Q_TYPEID(QDesignerTaskMenuExtension)) return nullptr;
    return new AboutMenu(utility, parent);
  }
};

// Each ComponentPlugin calls this with the editor it is given. Remembering that editor keeps a
// package of three components from registering three factories. `core` must not be null;
// initialize() sees to that.
void RegisterAboutMenu(QDesignerFormEditorInterface* core) {
  static QDesignerFormEditorInterface* registered = nullptr;
  if (registered == core) return;
  registered = core;
  QExtensionManager* manager = core->extensionManager();
  // The manager is the factory's parent and deletes it.
  manager->registerExtensions(new AboutMenuFactory(manager), Q_TYPEID(QDesignerTaskMenuExtension));
}

// One registered component as Designer's widget box shows it.
class ComponentPlugin : public QObject, public QDesignerCustomWidgetInterface {
  Q_OBJECT
  Q_INTERFACES(QDesignerCustomWidgetInterface)

 public:
  // `package` and `component` are read only during construction. The page and description are
  // copied, while cls_ remains a bare pointer that relies on keep_. Without a bitmap resource the
  // image stays null, and widgets show an empty frame.
  ComponentPlugin(std::shared_ptr<const void> keep, const designer::LoadedPackage& package,
                  const designer::RegisteredComponent& component, QObject* parent)
      : QObject(parent),
        keep_(std::move(keep)),
        cls_(component.cls),
        page_(Q(component.page)),
        description_(Q(package.facts().description)) {
    if (const package::Resource* bmp = package.BitmapFor(cls_))
      bitmap_ = platform::qt::PaletteImage(bmp->data.data(), bmp->data.size());
  }

  QString name() const override { return Q(cls_->ClassName()); }
  QString group() const override { return page_; }
  QString toolTip() const override { return description_; }
  QString whatsThis() const override { return description_; }
  QString includeFile() const override { return "qtdesigner/component_widget.h"; }
  QIcon icon() const override { return QIcon(QPixmap::fromImage(bitmap_)); }
  bool isContainer() const override { return false; }
  bool isInitialized() const override { return initialized_; }
  // A null core still counts as initialised but leaves design_time_ false, so widgets made
  // afterwards are hidden. The flag is passed on at creation; existing widgets do not change.
  void initialize(QDesignerFormEditorInterface* core) override {
    initialized_ = true;
    if (core == nullptr) return;
    design_time_ = true;
    RegisterAboutMenu(core);
  }
  QWidget* createWidget(QWidget* parent) override {
    // The widget receives its own share of keep_, so it can outlive this object.
    return MakeComponentWidget(keep_, cls_, bitmap_, design_time_, parent);
  }
  // The instance name as the form designer of the platform makes it: the
  // class name without its leading T, numbered by Designer.
  QString domXml() const override {
    QString base = name();
    // "TkepUtility" becomes "kepUtility" and "TTable" would become "table". The size test keeps a
    // class named just "T" from leaving an empty string for the next line to index.
    if (base.startsWith('T') && base.size() > 1) base = base.mid(1);
    base[0] = base[0].toLower();
    return QString(
               "<ui language=\"c++\" displayname=\"%1\">\n"
               " <widget class=\"%1\" name=\"%2\"/>\n"
               "</ui>\n")
        .arg(name(), base);
  }

 private:
  std::shared_ptr<const void> keep_;
  const platform::TClass* cls_;
  QString page_;
  QString description_;
  QImage bitmap_;
  bool initialized_ = false;
  bool design_time_ = false;
};

}  // namespace

MdbcareDesignerPlugin::MdbcareDesignerPlugin(QObject* parent) : QObject(parent) {
  const char* listed = std::getenv("MDBCARE_DESIGNER_PACKAGES");
  // Setting the variable, even to an empty value, replaces the host's remembered list. Empty parts
  // are skipped, so "a.so::b.so" names two modules.
  if (listed != nullptr) {
    for (const QString& path : QString::fromLocal8Bit(listed).split(':', Qt::SkipEmptyParts)) {
      // Caught for each path, so one module that fails to load does not stop those after it.
      try {
        std::shared_ptr<designer::LoadedPackage> p = designer::LoadedPackage::Load(path.toStdString());
        Add(p, *p);
      } catch (const std::exception& e) {
        problems_ << QString::fromUtf8(e.what());
      }
    }
  } else {
    try {
      // Here the host itself is the shared owner: any widget from any of its packages keeps the
      // whole host alive. Start() returns problems as messages, and packages that did not load are
      // passed over below.
      auto host = std::make_shared<designer::DesignerHost>(designer::DefaultSettingsFile());
      for (const std::string& problem : host->Start()) problems_ << Q(problem);
      for (const designer::InstalledPackage& p : host->packages())
        if (p.loaded) Add(host, *p.loaded);
    } catch (const std::exception& e) {
      problems_ << QString::fromUtf8(e.what());
    }
  }
  for (const QString& p : problems_) qWarning("Mdbcare designer plugin: %s", qPrintable(p));
}

MdbcareDesignerPlugin::~MdbcareDesignerPlugin() {
  // The ComponentPlugins were made without a parent, so this list is their only owner.
  qDeleteAll(widgets_);
  widgets_.clear();
  // Qt deletes plugin objects while the process exits, when the platform's
  // registries (in the shared run-time package) may already be gone: an
  // uninstall then would touch them. The packages stay installed until the
  // process ends instead.
  static auto* kept = new std::vector<std::shared_ptr<const void>>;
  // Copying the owners before packages_ is destroyed keeps their counts above zero. The vector is
  // allocated and never deleted because a plain static one would be destroyed at exit and release
  // them after all.
  kept->insert(kept->end(), packages_.begin(), packages_.end());
}

// `keep` must own `package`, directly or through the host, since the class records used by the new
// entries belong to it.
void MdbcareDesignerPlugin::Add(std::shared_ptr<const void> keep, const designer::LoadedPackage& package) {
  packages_.push_back(keep);
  for (const designer::RegisteredComponent& c : package.components())
    widgets_ << new ComponentPlugin(keep, package, c, nullptr);
}

// The pointers still belong to this object; callers must not delete them.
QList<QDesignerCustomWidgetInterface*> MdbcareDesignerPlugin::customWidgets() const { return widgets_; }

}  // namespace mdbcare::qtdesigner

#include "mdbcare_plugin.moc"
