// zorinfo: looks inside a ZOR message base without changing it.
#include <cstdio>

#include "zorinfo.h"

int main(int argc, char** argv) { return zorinfo_run(argc, argv, stdout, stderr); }
