// propsim: runs kestrin against simulated Propeller chips and tells what each
// chip saw. For trying the program without a board, and for benchmarks.
//
//   propsim [--port N[:fault,fault...]]... [--gpio PATH[:LINES]]... [--busy N]...
//           [--denied N]... [--paced | --usb] [--terminal | --stdin-file F]
//           [--timeout MS] -- KESTRIN [args...]
//   propsim --help
//
// Without --port there is one good chip on port 17 (/dev/ttyUSB0). The
// simulated ports are the machine's only serial devices for kestrin: its
// --list shows them. KESTRIN_PORT, when set, is passed on to kestrin.
// kestrin's standard output and error are relayed, then the summary follows
// on the standard output. With --terminal kestrin has propsim's own standard
// streams instead: run from a terminal, it shows the progress line there and
// its -T takes the keyboard. The exit status is kestrin's, or 125 when the
// simulation itself failed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include "harness.h"
#include "propeller.h"

namespace {

// Returned from main's catch block. A number that does not parse, as in --port x, ends here too,
// since stoi throws inside the same try; an unknown option or a missing program gives 2 instead.
const int kSimulationFailed = 125;

void usage(FILE* out) {
  fprintf(out,
          "usage: propsim [--port N[:fault,fault...]]... [--gpio PATH[:LINES]]... [--busy N]...\n"
          "               [--denied N]... [--paced | --usb] [--terminal | --stdin-file F]\n"
          "               [--timeout MS] -- KESTRIN [args...]\n"
          "       propsim --help\n"
          "\n"
          "  --port N[:faults]  a chip on port N (1..22; 17 = /dev/ttyUSB0), with faults\n"
          "  --gpio PATH[:N]    a GPIO chip, e.g. /dev/gpiochip0 (58 lines unless N); a board\n"
          "                     on one of its lines has the fault gpio-reset=LINE\n"
          "  --busy N           another program holds port N (a good chip on it unless --port N)\n"
          "  --denied N         you may not open port N: it belongs to group dialout, mode 0660\n"
          "  --paced            writes and replies take the time of a real line\n"
          "  --usb              paced, with a USB adapter driver's 4096-byte transmit buffer\n"
          "  --stdin-file F     kestrin's standard input (default: empty)\n"
          "  --terminal         kestrin's standard input, output and error are propsim's own:\n"
          "                     from a terminal, the progress line shows and -T takes the keyboard\n"
          "  --timeout MS       give up after MS milliseconds (default 60000; none with --terminal)\n"
          "  --help             this text\n"
          "\n"
          "The simulated ports are kestrin's only serial devices (its --list shows them);\n"
          "KESTRIN_PORT, when set, is passed on to kestrin.\n"
          "\nfaults:\n");
  for (const sim::FaultHelp& fault : sim::fault_help()) {
    fprintf(out, "  %-22s %s\n", fault.name, fault.help);
  }
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result has at least one element.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    // At the last part end is npos, and npos - start is still at least the length that remains, so
    // substr stops at the end of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// "17" or "17:version=2,silent"
sim::Port parse_port(const std::string& text) {
  size_t colon = text.find(':');
  // Without a colon, substr(0, npos) is the whole text. stoi throws when no number starts it, and
  // main reports that.
  sim::Port port{std::stoi(text.substr(0, colon)), {}};
  // "17:version=2,silent" gives port 17 with the two entries "version=2" and "silent". The names
  // are not checked here.
  if (colon != std::string::npos) port.chip = split(text.substr(colon + 1), ',');
  return port;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // The exception reaches main's catch, so an unreadable --stdin-file ends the run before kestrin
  // is started.
  if (!file) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Bytes F9 and 0A give "F9 0A". With the default limit, nine bytes give the first eight and then "
// ...", which keeps a summary line short.
std::string hex(const std::vector<uint8_t>& bytes, size_t limit = 8) {
  std::string text;
  // Room for a space, two digits and the closing NUL; a uint8_t never needs more than two hex
  // digits.
  char buf[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    snprintf(buf, sizeof buf, "%s%02X", i == 0 ? "" : " ", bytes[i]);
    text += buf;
  }
  if (bytes.size() > limit) text += " ...";
  return text;
}

const char* command_name(int64_t command) {
  switch (command) {
    case 1: return "RAM";
    case 2: return "EEPROM";
    case 3: return "EEPROM and run";
    default: return "unknown command";
  }
}

// Follows the order of a load: resets, handshake, command, checksum, replies. It stops at the
// first stage the chip did not reach, so a missing line in the summary means that stage never
// came.
void print_rom(const sim::ChipRecord& chip) {
  printf("  resets: %zu", chip.resets.size());
  if (chip.resets.empty()) {
    printf("\n");
    return;
  }
  if (chip.handshake_ok) {
    // A negative handshake_fail_bit means that no bit was found wrong, so bit 0 is a real failure
    // and must pass the test below.
    printf(", handshake ok, version bytes %s\n", hex(chip.version_sent).c_str());
  } else if (chip.handshake_fail_bit >= 0) {
    printf(", handshake failed at bit %d\n", chip.handshake_fail_bit);
  } else {
    printf(", no complete handshake\n");
  }
  // Negative means that no command arrived; the handshake line above is then the last one printed
  // here.
  if (chip.command < 0) return;
  // This line is left open: the checksum, if there is one, and the replies are added to it, and
  // the replies end it.
  printf("  load: %s, %lld longs%s", command_name(chip.command), static_cast<long long>(chip.count),
         chip.load_complete ? "" : " (incomplete)");
  // Three cases: a negative checksum prints nothing, zero is good, and any other value is bad.
  if (chip.checksum >= 0) printf(", checksum %s", chip.checksum == 0 ? "good" : "bad");
  std::vector<uint8_t> replies;
  for (const sim::ChipRecord::Reply& reply : chip.replies) replies.push_back(reply.value);
  printf(", replies: %s\n", replies.empty() ? "none" : hex(replies).c_str());
}

void print_loader(const sim::ChipRecord& chip) {
  // A chip that neither started a loader nor got a page prints nothing, so runs that use only the
  // ROM stay short.
  if (chip.loader_starts.empty() && chip.pages.empty()) return;
  struct Count {
    int pages = 0;
    int answered = 0;
  };
  // The map sorts by cpu number, and its operator[] makes a missing entry with both counts at
  // zero. Answered pages are counted within pages, so 5 pages (4 answered) means one went without
  // an answer.
  std::map<int, Count> by_cpu;
  for (const sim::ChipRecord::PageFrame& page : chip.pages) {
    ++by_cpu[page.cpu].pages;
    if (page.answered) ++by_cpu[page.cpu].answered;
  }
  printf("  loader: started %zu, %zu syncs", chip.loader_starts.size(), chip.syncs.size());
  for (const auto& [cpu, count] : by_cpu) {
    printf("; cpu %d: %d pages (%d answered)", cpu, count.pages, count.answered);
  }
  printf("; %zu end of file\n", chip.eof_frames.size());
  for (const sim::ChipRecord::LoadedFile& file : chip.files) {
    printf("  file for cpu %d: %zu bytes stored from %d frames%s\n", file.cpu, file.data.size(), file.frames,
           file.ended ? "" : ", no end of file");
  }
  if (!chip.garbage.empty()) printf("  loader could not parse %zu bytes\n", chip.garbage.size());
}

// The EEPROM, when the run gave it a file, a dump or the 64 KB part, or
// the cogs rebooted the chip: what changed in it and who used it.
void print_eeprom(const sim::ChipRecord& chip) {
  if (!chip.eeprom_seeded && chip.eeprom_dump.empty() && chip.eeprom_size == sim::ChipOptions::kEeprom32K &&
      chip.cog_reboots.empty())
    return;
  printf("  eeprom: %s", chip.eeprom_size == sim::ChipOptions::kEeprom64K ? "64 KB (24LC512)" : "32 KB (24LC256)");
  const std::vector<uint32_t>& changed = chip.eeprom_pages_changed;
  if (changed.empty()) printf(", unchanged");
  else printf(", %zu pages of 64 bytes changed (the first at $%04X)", changed.size(), changed.front());
  printf(", %d write cycles by the cogs", chip.eeprom_write_cycles);
  if (!chip.cog_reboots.empty()) printf(", %zu reboots from the cogs", chip.cog_reboots.size());
  if (!chip.eeprom_boots.empty()) {
    size_t launched = 0;
    for (const sim::ChipRecord::EepromBoot& boot : chip.eeprom_boots) launched += boot.launched;
    printf(", %zu boots from it (%zu launched)", chip.eeprom_boots.size(), launched);
  }
  if (!chip.eeprom_dump.empty()) printf(", dumped to %s", chip.eeprom_dump.c_str());
  printf("\n");
}

// "/dev/gpiochip0" or "/dev/gpiochip0:54"
sim::GpioChip parse_gpio(const std::string& text) {
  size_t colon = text.find(':');
  sim::GpioChip chip;
  chip.path = text.substr(0, colon);
  // Without a colon the line count keeps the default that GpioChip gives it.
  if (colon != std::string::npos) chip.lines = std::stoi(text.substr(colon + 1));
  return chip;
}

const char* gpio_kind(int kind) {
  switch (kind) {
    case sim::GpioEvent::request: return "requested at";
    case sim::GpioEvent::change: return "driven";
    default: return "released at";
  }
}

// The port of that number, made with a good chip if none was given.
sim::Port& port_numbered(sim::Run& run, int number) {
  for (sim::Port& port : run.ports) {
    if (port.number == number) return port;
  }
  // push_back may move the vector's elements, so a reference returned earlier is no longer valid
  // after this. Callers use the result at once and do not keep it.
  run.ports.push_back({number, {}});
  return run.ports.back();
}

// A port as a user outside its group meets it: the interposer refuses the
// open as the kernel would, and the node names the group to join.
void deny(sim::Port& port) {
  port.line.push_back("denied");
  // On a machine without that group the port keeps the group it had.
  if (getgrnam("dialout") != nullptr) port.group = "dialout";
  port.mode = 0660;
}

void print_summary(const sim::Run& run, const sim::Result& result) {
  printf("propsim: status %d after %.3f s\n", result.status,
         static_cast<double>(result.end_ns - result.start_ns) / 1e9);
  for (const auto& [path, chip] : result.gpio) {
    printf("gpio %s:", path.c_str());
    if (chip.events.empty()) printf(" no line requested");
    int64_t first = chip.events.empty() ? 0 : chip.events.front().t_ns;
    for (const sim::GpioEvent& e : chip.events) {
      printf("%s line %d %s %s (+%.1f ms)", &e == &chip.events.front() ? "" : ";", e.line, gpio_kind(e.kind),
             e.level < 0 ? "input" : e.level ? "high" : "low", static_cast<double>(e.t_ns - first) / 1e6);
    }
    printf("\n");
  }
  for (const auto& [number, port] : result.ports) {
    printf("port %d (%s): opened %d, closed %d, settings %s\n", number, port.path.c_str(),
           port.opens, port.closes, port.restored ? "restored" : "not restored");
    print_rom(port.chip);
    print_loader(port.chip);
    print_eeprom(port.chip);
    printf("  line: %zu bytes from host, %zu bytes to host\n", port.chip.received.size(),
           port.bytes_to_host);
    // Against the ROM path's result for the first file, for outside checks.
    const std::vector<uint8_t> file = sim::first_image(run);
    if (file.empty()) continue;
    const bool eeprom = sim::asks_for_eeprom(run) || port.chip.eeprom_write_cycles > 0;
    for (const std::string& line : sim::outcome_lines(port.chip, file, eeprom)) printf("  %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  sim::Run run;
  bool timeout_given = false;
  std::vector<int> busy, denied;
  int i = 1;
  try {
    for (; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--") {
        ++i;
        break;
      }
      bool has_value = i + 1 < argc;
      if (arg == "--port" && has_value) {
        run.ports.push_back(parse_port(argv[++i]));
      } else if (arg == "--gpio" && has_value) {
        run.gpio.push_back(parse_gpio(argv[++i]));
      } else if (arg == "--paced") {
        run.paced = true;
      } else if (arg == "--usb") {
        run.paced = true;
        run.tx_buffer = sim::kUsbDriverBuffer;
      } else if (arg == "--stdin-file" && has_value) {
        run.stdin_text = read_file(argv[++i]);
      } else if (arg == "--timeout" && has_value) {
        run.timeout_ms = std::stoi(argv[++i]);
        timeout_given = true;
      } else if (arg == "--terminal") {
        run.caller_stdio = true;
      } else if (arg == "--busy" && has_value) {
        busy.push_back(std::stoi(argv[++i]));
      } else if (arg == "--denied" && has_value) {
        denied.push_back(std::stoi(argv[++i]));
      } else if (arg == "--help" || arg == "-h") {
        usage(stdout);
        return 0;
      } else {
        usage(stderr);
        return 2;
      }
    }
    if (i >= argc) {
      usage(stderr);
      return 2;
    }
    run.program = argv[i];
    run.argv0 = argv[i];
    run.args.assign(argv + i + 1, argv + argc);
    // As the README's examples use it; the harness passes none of its own.
    if (const char* port = getenv("KESTRIN_PORT")) run.env["KESTRIN_PORT"] = port;
    if (run.ports.empty()) run.ports.push_back({17, {}});
    for (int number : busy) port_numbered(run, number).locked_elsewhere = true;
    for (int number : denied) deny(port_numbered(run, number));
    if (run.caller_stdio) {
      // A user at the keyboard takes as long as they like, and a Ctrl-C
      // before kestrin's terminal is up is kestrin's alone to act on.
      if (!timeout_given) run.timeout_ms = 24 * 3600 * 1000;
      const char* term = getenv("TERM");
      run.term = term != nullptr ? term : "";
      signal(SIGINT, SIG_IGN);
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd failed");
    run.cwd = cwd;
    // The simulated ports are the serial devices kestrin's --list finds.
    sim::TempDir devices;
    sim::publish_ports(run.ports, devices.path());
    run.sysfs = devices.path();

    sim::Result result = sim::run_kestrin(run);
    fwrite(result.out.data(), 1, result.out.size(), stdout);
    fflush(stdout);
    fwrite(result.err.data(), 1, result.err.size(), stderr);
    print_summary(run, result);
    return result.status;
  } catch (const std::exception& e) {
    fprintf(stderr, "propsim: %s\n", e.what());
    return kSimulationFailed;
  }
}
