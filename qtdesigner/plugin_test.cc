// The Qt Designer plugin loaded as Designer loads it: TkepUtility in the
// widget box under "Data Access" with the package's bitmap and description,
// its properties in Designer's property sheet (About read-only), and a form
// holding one that goes through Designer unchanged.
#include <gtest/gtest.h>

#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QMetaEnum>
#include <QMetaProperty>
#include <QPluginLoader>
#include <QWidget>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>
#include <memory>

#include "designer/package_loader.h"
#include "platform/component.h"
#include "platform/qt/palette_image.h"
#include "platform/qt/testing/qt_testing.h"
#include "platform/typinfo.h"

#ifdef MDBCARE_DESIGNER_CORE
#include <QtDesigner/QDesignerComponents>
#include <QtDesigner/QDesignerFormEditorInterface>
#include <QtDesigner/QDesignerFormWindowInterface>
#include <QtDesigner/QDesignerFormWindowManagerInterface>
#include <QtDesigner/QDesignerIntegration>
#include <QtDesigner/QDesignerPropertySheetExtension>
#include <QtDesigner/QDesignerTaskMenuExtension>
#include <QtDesigner/QDesignerWidgetDataBaseInterface>
#include <QtDesigner/QDesignerWidgetFactoryInterface>
#include <QtDesigner/QExtensionManager>
#endif

namespace {

// The package's own TKEPUTILITY bitmap, read from the module file.
QImage PackageBitmap() {
  mdbcare::designer::ModuleFacts facts = mdbcare::designer::InspectModule(MDBCARE_PACKAGE_FILE);
  for (const mdbcare::package::Resource& r : facts.resources.resources())
    if (r.name == "TKEPUTILITY") return platform::qt::PaletteImage(r.data.data(), r.data.size());
  return {};
}

QDesignerCustomWidgetCollectionInterface* Plugin() {
  static QPluginLoader loader(MDBCARE_PLUGIN_FILE);
  QObject* instance = loader.instance();
  EXPECT_NE(instance, nullptr) << loader.errorString().toStdString();
  return qobject_cast<QDesignerCustomWidgetCollectionInterface*>(instance);
}

QDesignerCustomWidgetInterface* Utility() {
  QDesignerCustomWidgetCollectionInterface* plugin = Plugin();
  if (plugin == nullptr) return nullptr;
  for (QDesignerCustomWidgetInterface* w : plugin->customWidgets())
    if (w->name() == "TkepUtility") return w;
  return nullptr;
}

TEST(DesignerPlugin, ListsTkepUtilityUnderDataAccessWithItsBitmap) {
  QDesignerCustomWidgetCollectionInterface* plugin = Plugin();
  ASSERT_NE(plugin, nullptr);
  ASSERT_EQ(plugin->customWidgets().size(), 1);  // the package registers one component
  QDesignerCustomWidgetInterface* w = plugin->customWidgets().first();
  EXPECT_EQ(w->name(), "TkepUtility");
  EXPECT_EQ(w->group(), "Data Access");
  EXPECT_EQ(w->toolTip(), "Compact Repair Utility For MS-Access");
  EXPECT_FALSE(w->isContainer());
  const QImage bitmap = PackageBitmap();
  ASSERT_FALSE(bitmap.isNull());
  EXPECT_EQ(bitmap.size(), QSize(32, 32));
  ASSERT_FALSE(w->icon().isNull());
  EXPECT_EQ(w->icon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32), bitmap);
  EXPECT_TRUE(w->domXml().contains("<widget class=\"TkepUtility\" name=\"kepUtility\"/>")) << w->domXml().toStdString();
}

// Outside Designer (no form editor has initialised the plugin, as when a
// form is loaded at run time) the component is hidden; its Qt properties are the
// component's published ones, read and written on the component itself.
TEST(DesignerPlugin, TheWidgetCarriesTheComponentsProperties) {
  QDesignerCustomWidgetInterface* utility = Utility();
  ASSERT_NE(utility, nullptr);
  QWidget form;
  std::unique_ptr<QWidget> w(utility->createWidget(&form));
  ASSERT_NE(w, nullptr);
  form.show();
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(w->isHidden());

  const QMetaObject* meta = w->metaObject();
  const QMetaProperty options = meta->property(meta->indexOfProperty("Options"));
  const QMetaProperty file = meta->property(meta->indexOfProperty("MDBFileName"));
  const QMetaProperty about = meta->property(meta->indexOfProperty("About"));
  ASSERT_TRUE(options.isValid() && file.isValid() && about.isValid());
  EXPECT_TRUE(options.isWritable() && options.isDesignable() && options.isEnumType());
  EXPECT_TRUE(file.isWritable() && file.isDesignable());
  EXPECT_FALSE(about.isWritable());
  EXPECT_TRUE(about.isDesignable());

  // The component behind it, through the class record the package registered.
  const platform::TClass* cls = platform::FindClass("TkepUtility");
  ASSERT_NE(cls, nullptr);
  const platform::TPropInfo* published = cls->FindProperty("Options");
  ASSERT_NE(published, nullptr);
  const QMetaEnum e = options.enumerator();
  std::vector<std::string> keys;
  for (int i = 0; i < e.keyCount(); ++i) {
    keys.push_back(e.key(i));
    EXPECT_EQ(e.value(i), i);
  }
  EXPECT_EQ(keys, published->type->Identifiers());

  std::unique_ptr<platform::TComponent> fresh(cls->Create(nullptr));
  EXPECT_EQ(w->property("Options").toInt(), 0);  // fkepCompact, as the component starts
  EXPECT_EQ(w->property("About").toString().toStdString(), platform::GetStrProp(*fresh, "About"));
  EXPECT_TRUE(w->setProperty("Options", QVariant::fromValue(2)));
  EXPECT_EQ(QString(e.valueToKey(w->property("Options").toInt())), "fkepRepairCompact");
  EXPECT_TRUE(w->setProperty("MDBFileName", "data/shop.mdb"));
  EXPECT_EQ(w->property("MDBFileName").toString(), "data/shop.mdb");
  EXPECT_FALSE(w->setProperty("About", "changed"));
  EXPECT_EQ(w->property("About").toString().toStdString(), platform::GetStrProp(*fresh, "About"));
}

#ifdef MDBCARE_DESIGNER_CORE

QDesignerFormEditorInterface* Core() {
  static QDesignerFormEditorInterface* core = [] {
    // As Designer starts: the form editor, its custom widget plugins
    // (found through QT_PLUGIN_PATH), the integration that form windows
    // need.
    QDesignerComponents::initializeResources();
    QDesignerFormEditorInterface* editor = QDesignerComponents::createFormEditor(nullptr);
    QDesignerComponents::initializePlugins(editor);
    new QDesignerIntegration(editor, editor);
    return editor;
  }();
  return core;
}

// Designer's own widget database, which its widget box shows.
TEST(DesignerCore, TheWidgetBoxEntryComesFromThePlugin) {
  QDesignerWidgetDataBaseInterface* db = Core()->widgetDataBase();
  const int at = db->indexOfClassName("TkepUtility");
  ASSERT_GE(at, 0);
  QDesignerWidgetDataBaseItemInterface* item = db->item(at);
  EXPECT_TRUE(item->isCustom());
  EXPECT_EQ(item->group(), "Data Access");
  EXPECT_EQ(item->toolTip(), "Compact Repair Utility For MS-Access");
  EXPECT_FALSE(item->icon().isNull());
  EXPECT_EQ(item->includeFile(), "qtdesigner/component_widget.h");
}

// On a form in Designer: the component shows as its bitmap, and the
// property sheet lets Options and MDBFileName be edited, not About.
TEST(DesignerCore, OnAFormOptionsAndFileNameAreEditableAboutIsNot) {
  QDesignerFormWindowInterface* form = Core()->formWindowManager()->createFormWindow(nullptr);
  ASSERT_NE(form, nullptr);
  QFile ui(MDBCARE_QTDESIGNER_SOURCE_DIR "/testdata/utility_form.ui");
  ASSERT_TRUE(ui.open(QIODevice::ReadOnly));
  ASSERT_TRUE(form->setContents(QString::fromUtf8(ui.readAll())));
  QWidget* w = form->mainContainer()->findChild<QWidget*>("kepUtility1");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size(), QSize(36, 36));  // the 32 x 32 bitmap in its frame
  EXPECT_FALSE(w->isHidden());          // shown at design time
  auto* sheet = qt_extension<QDesignerPropertySheetExtension*>(Core()->extensionManager(), w);
  ASSERT_NE(sheet, nullptr);
  for (const char* name : {"Options", "MDBFileName"}) {
    const int i = sheet->indexOf(name);
    ASSERT_GE(i, 0) << name;
    EXPECT_TRUE(sheet->isVisible(i)) << name;
    EXPECT_TRUE(sheet->isEnabled(i)) << name;
  }
  // Designer's property sheet leaves out what cannot be written: About is
  // never offered for editing (and never saved). It is shown, read-only,
  // from the component's task menu.
  const int about = sheet->indexOf("About");
  ASSERT_GE(about, 0);
  EXPECT_FALSE(sheet->isVisible(about));
  EXPECT_FALSE(sheet->isEnabled(about));
  EXPECT_EQ(w->property("MDBFileName").toString(), "shop.mdb");
  EXPECT_EQ(w->property("Options").toInt(), 1);  // fkepRepair, as the form says

  auto* menu = qt_extension<QDesignerTaskMenuExtension*>(Core()->extensionManager(), w);
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->taskActions().size(), 1);
  QAction* show_about = menu->taskActions().first();
  EXPECT_EQ(show_about->text(), "About TkepUtility...");
  auto shown = platform::qt::testing::WhenModal<QMessageBox>([&](QMessageBox* box) {
    EXPECT_EQ(box->text(), w->property("About").toString());
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    box->accept();
  });
  show_about->trigger();
  EXPECT_TRUE(*shown);
  delete form;
}

// A form holding a TkepUtility, loaded into Designer and saved again,
// comes out as it went in.
TEST(DesignerCore, AFormWithTheComponentRoundTripsUnchanged) {
  QFile ui(MDBCARE_QTDESIGNER_SOURCE_DIR "/testdata/utility_form.ui");
  ASSERT_TRUE(ui.open(QIODevice::ReadOnly));
  const QString original = QString::fromUtf8(ui.readAll());
  QDesignerFormWindowInterface* form = Core()->formWindowManager()->createFormWindow(nullptr);
  ASSERT_TRUE(form->setContents(original));
  const QString saved = form->contents();
  EXPECT_EQ(saved.toStdString(), original.toStdString());
  // And once more from what it wrote.
  QDesignerFormWindowInterface* again = Core()->formWindowManager()->createFormWindow(nullptr);
  ASSERT_TRUE(again->setContents(saved));
  EXPECT_EQ(again->contents().toStdString(), original.toStdString());
  delete again;
  delete form;
}

#endif

}  // namespace
