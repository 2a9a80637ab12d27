/*
 * Storage for the option strings that main binds to flags.
 */
#include "app/options.h"

std::string targetChain;
std::string logFile;
std::string APIport;
