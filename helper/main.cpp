// quelvar-helper: the local HTTP service that lets the web application use the
// user's signature token. Takes no arguments.
#include "build_settings.hpp"
#include "helper/app/helper_main.hpp"

int main() { return quelvar::app::helper_main(quelvar::build::PACKAGED); }
