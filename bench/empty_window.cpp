// A Qt Widgets window in a program of its own, linked to Qt Widgets alone: the bench's reference
// for what a window costs without the application. It shows an empty 440x760 window (the size of
// the program's) and runs until it is ended.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(440, 760);
  window.show();
  return app.exec();
}
