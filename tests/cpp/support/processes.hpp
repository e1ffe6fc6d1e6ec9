#pragma once
// Racing real processes against one store: what threads of one process
// cannot show, since they share its pool and, on SQLite, its writer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace drovek::testing {

// Runs `body(index, out)` in `count` forked processes, released together once
// all are forked; each writes its output lines to a file of its own under
// `dir`, and fails the test when `body` answers false. The lines of every
// process, by index.
template <class Body>
std::vector<std::vector<std::string>> race_in_processes(const TempDir& dir, int count, Body body) {
  int gate[2];
  EXPECT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);  // end of file once the parent closes the gate
      std::ofstream out(dir.file("out" + std::to_string(i)));
      const bool ok = body(i, out);
      out.close();
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << pid;
  }
  std::vector<std::vector<std::string>> lines(count);
  for (int i = 0; i < count; ++i) {
    std::ifstream in(dir.file("out" + std::to_string(i)));
    for (std::string line; std::getline(in, line);) lines[i].push_back(line);
  }
  return lines;
}

}  // namespace drovek::testing
