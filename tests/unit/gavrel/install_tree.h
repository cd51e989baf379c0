// A temporary installation tree holding a copy of the tool in <tree>/bin, so
// that the tool's conf/local_isp.json lands in <tree>/conf; and a runner that
// starts a program as a child process and collects what it wrote.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::gavrel::testing {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the child did not exit normally
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs program with args; standard output and error go to files in scratch.
inline Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& scratch) {
  const auto out_path = scratch / "stdout";
  const auto err_path = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  Outcome o;
  o.out = ReadFile(out_path);
  o.err = ReadFile(err_path);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return o;
}

class InstallTree {
 public:
  InstallTree() {
    char pattern[] = "/tmp/gavrel-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "conf");
    std::filesystem::create_directories(root_ / "scratch");
    std::filesystem::copy_file(GAVREL_BINARY, Tool());
  }
  ~InstallTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;

  std::filesystem::path Tool() const { return root_ / "bin" / "gavrel"; }
  std::filesystem::path Conf() const { return root_ / "conf"; }
  std::filesystem::path IdentityFile() const { return Conf() / "local_isp.json"; }

  Outcome Run(const std::vector<std::string>& args) const {
    return RunProgram(Tool().string(), args, root_ / "scratch");
  }
  Outcome RunShell(const std::string& script) const {
    return RunProgram("/bin/bash", {"--norc", "--noprofile", "-c", script}, root_ / "scratch");
  }

 private:
  std::filesystem::path root_;
};

}  // namespace corvane::gavrel::testing
