#pragma once
// A program runner for tests: records every call and answers from a script
// of the test's own, so that no real systemctl, pkexec or package tool runs.
// A call the script does not answer fails as a missing program would.

#include "platform/child_process.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::testing {

class FakeProgramRunner final : public platform::ProgramRunner {
 public:
  using Answer = std::function<std::optional<std::expected<platform::ProgramResult, std::string>>(const platform::ProgramCall&)>;

  explicit FakeProgramRunner(Answer answer = {}) : answer_(std::move(answer)) {}

  // Answers later calls with `answer`.
  void set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  std::expected<platform::ProgramResult, std::string> run(const platform::ProgramCall& call) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      answer = answer_;
    }
    if (answer) {
      if (auto given = answer(call)) return *given;
    }
    return std::unexpected(platform::os_error_text(2));
  }

  [[nodiscard]] std::vector<platform::ProgramCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // "program arg1 arg2 ..." of every call.
  [[nodiscard]] std::vector<std::string> command_lines() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) {
      std::string line = call.program;
      for (const auto& arg : call.args) line += " " + arg;
      out.push_back(line);
    }
    return out;
  }

  // A finished run with this exit code and output.
  static platform::ProgramResult exited(int code, std::string out = {}, std::string err = {}) {
    platform::ProgramResult result;
    result.exit.kind = platform::ProgramExit::Kind::exited;
    result.exit.code = code;
    result.out = std::move(out);
    result.err = std::move(err);
    return result;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<platform::ProgramCall> calls_;
};

}  // namespace kavlud::testing
