#include "platform/taskora/taskora.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "platform/errors/errors.h"

namespace korvo::taskora {
namespace {

TEST(Taskora, VersionCheckPassesForThisBuild) { EXPECT_NO_THROW(check_korvo_version()); }

TEST(Taskora, EnvironmentReportSections) {
  ::setenv("KORVO_TEST_API_TOKEN", "tok-123", 1);
  ::setenv("KORVO_TEST_PLAIN", "visible", 1);
  ::setenv("KORVO_TEST_RELAY", "smtp://mailer:pw-456@relay:25", 1);
  std::ostringstream out;
  utils::utils::RuntimeEnv env;
  env.host.name = "lab-host";
  env.pid = 42;
  write_runtime_values(out, env);
  write_env_variables(out);
  write_installed_packages(out);
  write_tcl_pkgs(out);
  ::unsetenv("KORVO_TEST_API_TOKEN");
  ::unsetenv("KORVO_TEST_PLAIN");
  ::unsetenv("KORVO_TEST_RELAY");
  std::string text = out.str();

  std::size_t runtime = text.find("==== Runtime values ====\nhost: lab-host\n");
  std::size_t vars = text.find("==== Environment variables ====\n");
  std::size_t pkgs = text.find("==== Installed packages ====\npurgo ");
  std::size_t tcl = text.find("==== Tcl packages ====\nnone\n");
  EXPECT_EQ(runtime, 0u);
  EXPECT_LT(runtime, vars);
  EXPECT_LT(vars, pkgs);
  EXPECT_LT(pkgs, tcl);
  EXPECT_NE(text.find("pid: 42\n"), std::string::npos);
  EXPECT_NE(text.find("\nKORVO_TEST_API_TOKEN=***\n"), std::string::npos);
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
  EXPECT_NE(text.find("\nKORVO_TEST_RELAY=smtp://***@relay:25\n"), std::string::npos);
  EXPECT_NE(text.find("\nKORVO_TEST_PLAIN=visible\n"), std::string::npos);
  EXPECT_NE(text.find("\nlibcurl "), std::string::npos);
}

TEST(Taskora, AFailedStreamRaises) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_THROW(write_tcl_pkgs(out), OSError);
}

}  // namespace
}  // namespace korvo::taskora
