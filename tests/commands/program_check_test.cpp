#include "commands/program_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/runner.hpp"
#include "support/scoped_env.hpp"

namespace velmora {
namespace {

TEST(FirstProgram, UndoesTheQuotingOfTheFirstWordOnly) {
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> want;
  };
  const Case k_cases[] = {
      {"plain words", "velmora token", "velmora"},
      {"leading blanks", " \t/usr/bin/velmora token", "/usr/bin/velmora"},
      {"tab ends the word", "velmora\ttoken", "velmora"},
      {"line feed ends the word", "velmora\ntoken", "velmora"},
      {"single quotes keep blanks", "'/opt/my tools/velmora' token", "/opt/my tools/velmora"},
      {"double quotes keep blanks", "\"/opt/my tools/velmora\" token", "/opt/my tools/velmora"},
      {"quotes inside a word", "/opt/'my tools'/velmora", "/opt/my tools/velmora"},
      {"backslash escapes a blank", "/opt/my\\ tools/velmora token", "/opt/my tools/velmora"},
      {"backslash in double quotes before a quote", "\"a\\\"b\"", "a\"b"},
      {"backslash in double quotes before a letter stays", "\"a\\nb\"", "a\\nb"},
      {"empty quotes joined to a word", "vel''mora", "velmora"},
      {"empty command", "", std::nullopt},
      {"blanks alone", "  \t", std::nullopt},
      {"empty quotes alone", "'' token", std::nullopt},
      {"unclosed single quote", "'/opt/velmora token", std::nullopt},
      {"unclosed double quote", "\"/opt/velmora token", std::nullopt},
      {"a variable", "$HOME/bin/velmora token", std::nullopt},
      {"a variable in double quotes", "\"$HOME/bin/velmora\" token", std::nullopt},
      {"a command substitution", "`which velmora` token", std::nullopt},
      {"an assignment first", "VELMORA_LOG=debug velmora token", std::nullopt},
      {"a home directory", "~/bin/velmora token", std::nullopt},
      {"an operator", "velmora;true", std::nullopt},
      {"a pattern", "/opt/velmora* token", std::nullopt},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_program(c.command), c.want);
  }
}

// A directory with a program that runs, a file that does not, and a directory.
class ProgramProblemTest : public testing::Test {
 protected:
  void SetUp() override {
    test::write_file(m_dir / "runs", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((m_dir / "runs").c_str(), 0755), 0);
    test::write_file(m_dir / "plain", "text\n");
    ASSERT_EQ(::chmod((m_dir / "plain").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((m_dir / "folder").c_str(), 0755), 0);
  }

  // The code of the problem, or "" when the program can be run.
  static std::string code_of(const std::string& program) {
    auto problem = program_problem(program);
    return problem ? std::string(problem->code) : std::string();
  }

  test::TempDir m_dir;
};

TEST_F(ProgramProblemTest, APathIsCheckedAsItStands) {
  test::ScopedEnv env("PATH", "/nonexistent");
  struct Case {
    const char* name;
    std::string program;
    std::string want;
  };
  const Case k_cases[] = {
      {"runs", m_dir / "runs", ""},
      {"not executable", m_dir / "plain", "helper_not_executable"},
      {"a directory", m_dir / "folder", "helper_not_executable"},
      {"missing", m_dir / "missing", "helper_not_found"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(c.program), c.want);
  }
  const auto missing = program_problem(m_dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text, "does not exist");
  const auto plain = program_problem(m_dir / "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "is not executable");
}

TEST_F(ProgramProblemTest, ANameIsLookedUpOnPath) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string program;
    std::string want;
  };
  const Case k_cases[] = {
      {"in the only directory", m_dir.path(), "runs", ""},
      {"in a later directory", "/nonexistent:" + m_dir.path(), "runs", ""},
      {"after an empty entry", "::" + m_dir.path(), "runs", ""},
      {"not executable there", m_dir.path(), "plain", "helper_not_on_path"},
      {"a directory there", m_dir.path(), "folder", "helper_not_on_path"},
      {"nowhere", "/nonexistent", "runs", "helper_not_on_path"},
      {"no PATH cannot be told", std::nullopt, "runs", ""},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env("PATH", c.path);
    EXPECT_EQ(code_of(c.program), c.want);
  }
  test::ScopedEnv env("PATH", "/nonexistent");
  const auto problem = program_problem("runs");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->text, "is not on PATH");
}

// An empty entry of PATH is the working directory.
TEST_F(ProgramProblemTest, AnEmptyPathEntryIsTheWorkingDirectory) {
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
  std::string found;
  std::string elsewhere;
  {
    test::ScopedEnv env("PATH", "/nonexistent:");
    found = code_of("runs");
    env.set("PATH", "/nonexistent");
    elsewhere = code_of("runs");
  }
  ASSERT_EQ(::chdir(before), 0);
  EXPECT_EQ(found, "");
  EXPECT_EQ(elsewhere, "helper_not_on_path");
}

}  // namespace
}  // namespace velmora
