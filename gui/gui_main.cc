// mdbcare-gui [FILE.mdb]: the window for compacting, repairing and checking
// a database (gui/main_window.h).
#include <QApplication>
#include <QCommandLineParser>

#include "gui/app_icon.h"
#include "gui/session.h"

// Sets up the application, reads the command line, then shows the session's window and runs the
// event loop. QApplication comes first because pixmaps and widgets need it, and session, declared
// later, is destroyed before it.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("mdbcare-gui");
  QApplication::setApplicationDisplayName("Mdbcare");
  QApplication::setApplicationVersion(MDBCARE_VERSION);
  QApplication::setDesktopFileName("mdbcare-gui");
  QApplication::setWindowIcon(mdbcare::gui::AppIcon());

  QCommandLineParser parser;
  parser.setApplicationDescription("Compact, repair and check Microsoft Access (.mdb) databases.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument("file", "The database to work on (optional).", "[FILE.mdb]");
  // Exits the process itself for help, version or an unknown option, so no session is created
  // then.
  parser.process(app);

  mdbcare::gui::Session session;
  if (!parser.positionalArguments().isEmpty()) session.window().SetDatabase(parser.positionalArguments().first());
  session.window().show();
  return app.exec();
}
