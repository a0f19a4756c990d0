// Starts a Windows program with an exact argument zero and environment list,
// for the end-to-end tests under Wine, where the Unix command line and
// environment cannot carry them. Reads the plan that exec_with_environment.py
// writes (u32 big-endian counted texts: program, argument count, arguments,
// entry count, entries), runs the program with the standard handles, waits,
// and exits with its status; 127 when it cannot be started, 126 for a plan
// that Windows cannot express. The program is ended with this launcher, so
// that killing a launcher that hangs leaves no gateway behind.
//
//     wine_launch PLAN [WITHHELD]
//
// WITHHELD lists standard streams (digits 0 to 2) that the program gets no
// handle for, as a Windows program started without them: closing Wine's
// own Unix descriptors instead would disturb Wine itself.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool readFile(const char* path, std::string* contents) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    return false;
  }
  char chunk[65536];
  std::size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    contents->append(chunk, count);
  }
  std::fclose(file);
  return true;
}

struct PlanReader {
  const std::string& data;
  std::size_t offset = 0;
  bool failed = false;

  unsigned long number() {
    if (data.size() - offset < 4) {
      failed = true;
      return 0;
    }
    unsigned long value = 0;
    for (int i = 0; i < 4; ++i) {
      value = (value << 8) | static_cast<unsigned char>(data[offset++]);
    }
    return value;
  }

  std::string text() {
    unsigned long length = number();
    if (failed || data.size() - offset < length) {
      failed = true;
      return {};
    }
    std::string value = data.substr(offset, length);
    offset += length;
    return value;
  }
};

// The C runtime takes argument zero up to the first space or tab, a double
// quote starting or ending a quoted part that it drops; it knows no escapes
// there, so a double quote cannot be passed in argument zero at all.
bool quoteArgumentZero(const std::string& argument, std::string* line) {
  if (argument.find('"') != std::string::npos) {
    return false;
  }
  bool quote =
      argument.empty() || argument.find_first_of(" \t") != std::string::npos;
  *line += quote ? "\"" + argument + "\"" : argument;
  return true;
}

// Later arguments follow the runtime's rules for backslashes before quotes.
void quoteArgument(const std::string& argument, std::string* line) {
  *line += " \"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line->append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}

// A job that ends its processes when its last handle closes, which is at
// the latest when this launcher ends, however it ends.
HANDLE jobEndingWithLauncher() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) {
    return nullptr;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

int main(int argumentCount, char** arguments) {
  std::string data;
  if (argumentCount < 2 || argumentCount > 3 ||
      !readFile(arguments[1], &data)) {
    std::fprintf(stderr, "wine_launch: cannot read plan\n");
    return 127;
  }
  PlanReader plan{data};
  std::string program = plan.text();
  std::vector<std::string> programArguments(plan.number());
  for (std::string& argument : programArguments) {
    argument = plan.text();
  }
  std::vector<std::string> entries(plan.number());
  for (std::string& entry : entries) {
    entry = plan.text();
  }
  if (plan.failed || programArguments.empty()) {
    std::fprintf(stderr, "wine_launch: malformed plan\n");
    return 127;
  }

  std::string commandLine;
  if (!quoteArgumentZero(programArguments[0], &commandLine)) {
    std::fprintf(stderr,
                 "wine_launch: argument zero holds a quote that the command "
                 "line cannot carry\n");
    return 126;
  }
  for (std::size_t i = 1; i < programArguments.size(); ++i) {
    quoteArgument(programArguments[i], &commandLine);
  }
  // An environment block is NUL-terminated texts ended by an empty one, so
  // it cannot hold an empty entry or a NUL byte.
  std::string block;
  for (const std::string& entry : entries) {
    if (entry.empty() || entry.find('\0') != std::string::npos) {
      std::fprintf(stderr, "wine_launch: entry Windows cannot pass\n");
      return 126;
    }
    block += entry;
    block += '\0';
  }
  block += '\0';
  block += '\0';

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE* streams[] = {&startup.hStdInput, &startup.hStdOutput,
                       &startup.hStdError};
  for (const char* withheld = argumentCount == 3 ? arguments[2] : "";
       *withheld != '\0'; ++withheld) {
    if (*withheld >= '0' && *withheld <= '2') {
      *streams[*withheld - '0'] = nullptr;
    }
  }
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr,
                      TRUE, CREATE_SUSPENDED, block.data(), nullptr, &startup,
                      &started)) {
    std::fprintf(stderr, "wine_launch: CreateProcess failed: %lu\n",
                 GetLastError());
    return 127;
  }
  HANDLE job = jobEndingWithLauncher();
  if (job != nullptr) {
    AssignProcessToJobObject(job, started.hProcess);
  }
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD status = 127;
  GetExitCodeProcess(started.hProcess, &status);
  return static_cast<int>(status);
}
