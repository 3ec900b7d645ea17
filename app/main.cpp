#include "app/application.h"
#include "app/main_window.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  qvx::StartUp();
  int rc = 0;
  {
    qvx::TApplication app(argc, argv);
    app.setApplicationName(qvx::DesignCaption);
    qvx::TForm1 form;  // its creation loads the settings file
    form.show();
    rc = app.exec();  // closing the window saves the settings file
  }
  qvx::ShutDown();
  return rc;
}
