#include "sip_settings.h"

int main(int argc, char** argv) { return sipconfgen_main(argc, argv); }
