/*
 * Turns the command line into an absolute configuration path, and a configuration file into a
 * shared read-only Config. ParseCmdLine stores the path in a process-wide variable that
 * StartConfigParam hands out by reference, so it has to succeed before the path is read. Load does
 * not look at that variable and reads whatever path it is given. Help and bad options come back as
 * text and a status, which leaves printing and exiting to the caller.
 */
#include "base/config/config.h"

#include <fmt/format.h>

#include <filesystem>

namespace config {

namespace {

CmdConfigParam startConfigParam;

constexpr std::string_view kDefaultPath = "./config.yml";
constexpr std::string_view kHelp = "配置文件路径，默认为可执行文件目录";

std::string ProgramName(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return "devops";
  return std::filesystem::path(argv0).filename().string();
}

std::string Usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -e string\n    \t{} (default \"{}\")\n", program, kHelp,
                     kDefaultPath);
}

// Lexically clean, absolute, without a trailing slash.
std::string Absolute(const std::string& path, const std::string& cwd) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(cwd) / p;
  // Works on the text alone, so the file need not exist and links are not resolved: "./config.yml"
  // under "/srv/app" becomes "/srv/app/config.yml".
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

CmdLine Fail(const std::string& message, const std::string& program) {
  return CmdLine{true, 2, "", message + "\n" + Usage(program)};
}

}  // namespace

CmdLine ParseCmdLine(int argc, const char* const* argv, const std::string& cwd) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  std::string path(kDefaultPath);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The first non-option ends the options, as does "--".
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Stays unset for "-e" but not for "-e=", so only the first goes on to take the next argument.
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return CmdLine{true, 0, Usage(program), ""};
    if (name != "e") {
      return Fail(fmt::format("flag provided but not defined: -{}", name), program);
    }
    if (!value) {
      if (i + 1 >= argc) return Fail("flag needs an argument: -e", program);
      // Taken whatever it looks like: "-e -h" names a file "-h" and does not ask for help.
      value = argv[++i];
    }
    path = std::string(*value);
  }
  // Reached only without help or an error, so those leave the earlier path in place; of several -e
  // the last counts.
  startConfigParam.ConfigFilePath = Absolute(path, cwd);
  return CmdLine{};
}

const CmdConfigParam& StartConfigParam() {
  return startConfigParam;
}

std::string App::GetAppInfo() const {
  return fmt::format("[{}:{}]", Name, Version);
}

std::string Server::GetPort() const {
  return fmt::format(":{}", Port);
}

std::string Mysql::Dsn() const {
  return Username + ":" + Password + "@tcp(" + Host + ")/" + Dbname + "?" + Config;
}

utils::Result<std::shared_ptr<const Config>> Load(const std::string& path) {
  auto conf = std::make_shared<Config>();
  if (utils::Err err = utils::LoadYml(path, *conf)) return *err;
  return std::shared_ptr<const Config>(std::move(conf));
}

}  // namespace config
