#pragma once
// Runs a program to its end with a given environment and collects what it wrote.

#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarnwick::testing {

struct ProgramResult {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// `argv[0]` is the program's path; nothing is searched for. `env` is the whole environment.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env);

// Launcher tests share the temporary folders of the other tests.
using TempDir = tarnwick::test::TempDir;

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

}  // namespace tarnwick::testing
