// The smallest Qt program that shows a main window of the program's size with a caption: the floor
// for the main window's start-up time (bench.py measures both the same way).
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle("KOA Disc Twin floor");
  window.setCentralWidget(new QLabel("floor"));
  window.resize(800, 600);
  window.show();
  return app.exec();
}
