#include "cli/password_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include "jet/base/error.h"

namespace mdbcare::cli {

std::string ReadPasswordFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw jet::Error(jet::ErrorCode::kFileNotFound, "Could not find file '" + path + "'.");
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks on the controlling terminal with echo off; nullopt when there is none.
std::optional<std::string> AskPassword() {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios old{};
  bool have_termios = ::tcgetattr(fd, &old) == 0;
  if (have_termios) {
    termios quiet = old;
    // Only echo is turned off; line editing stays as it was. TCSAFLUSH also discards anything
    // typed before the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const char prompt[] = "Database password: ";
  (void)!::write(fd, prompt, sizeof prompt - 1);
  std::string pw;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') pw.push_back(ch);
  // Put back only if the old settings were really read.
  if (have_termios) ::tcsetattr(fd, TCSAFLUSH, &old);
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  return pw;
}

PasswordOptions::Taken PasswordOptions::Take(const std::vector<std::string>& args, size_t* i) {
  const std::string& a = args[*i];
  if (a == "--ask-password") {
    ask = true;
    return Taken::kYes;
  }
  // rfind from position 0 is a prefix test, and 11 is the length of "--password=".
  if (a.rfind("--password=", 0) == 0) {
    password = a.substr(11);
    return Taken::kYes;
  }
  if (a != "--password" && a != "--password-file") return Taken::kNo;
  // Here *i is left on the option itself.
  if (*i + 1 >= args.size()) return Taken::kMissingValue;
  (a == "--password" ? password : file) = args[++*i];
  return Taken::kYes;
}

std::optional<std::string> PasswordOptions::Resolve() const {
  if (password) return password;
  if (file) return ReadPasswordFile(*file);
  if (ask) return AskPassword();
  return std::nullopt;
}

}  // namespace mdbcare::cli
