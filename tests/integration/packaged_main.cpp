// The helper as the installed program runs: program folder beside the
// executable, output into the log file.
#include "helper/app/helper_main.hpp"

int main() { return quelvar::app::helper_main(true); }
