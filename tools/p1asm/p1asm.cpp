// The assembler: comments stripped, each line cut into tokens and parsed
// into a statement, then three walks over the statements: names are
// declared, statements are placed (cog addresses and hub offsets), and
// finally values are computed and the longs encoded.
#include "p1asm.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace p1asm {
namespace {

// ---------------------------------------------------------------------------
// The instruction set.

enum class Form {
  kDS,      // mnemonic D, S   (S may be #immediate)
  kS,       // jmp S           (D field 0)
  kD,       // hub operation alias: D only, S = #fixed
  kCall,    // call #label     (D = label_ret)
  kRet,     // ret             (jmp #0)
  kNop,     // nop             (the long 0)
};

struct Op {
  const char *name;
  uint32_t opcode;  // bits 31..26
  bool result;      // default R bit
  Form form;
  uint32_t s;       // S of a hub operation alias
};

// Default R bits and forms as the encoding table gives them.
const Op kOps[] = {
    {"WRBYTE", 0, false, Form::kDS, 0},  {"RDBYTE", 0, true, Form::kDS, 0},
    {"WRWORD", 1, false, Form::kDS, 0},  {"RDWORD", 1, true, Form::kDS, 0},
    {"WRLONG", 2, false, Form::kDS, 0},  {"RDLONG", 2, true, Form::kDS, 0},
    {"HUBOP", 3, false, Form::kDS, 0},   {"CLKSET", 3, false, Form::kD, 0},
    {"COGID", 3, true, Form::kD, 1},     {"COGINIT", 3, false, Form::kD, 2},
    {"COGSTOP", 3, false, Form::kD, 3},  {"LOCKNEW", 3, true, Form::kD, 4},
    {"LOCKRET", 3, false, Form::kD, 5},  {"LOCKSET", 3, false, Form::kD, 6},
    {"LOCKCLR", 3, false, Form::kD, 7},  {"MUL", 4, true, Form::kDS, 0},
    {"MULS", 5, true, Form::kDS, 0},     {"ENC", 6, true, Form::kDS, 0},
    {"ONES", 7, true, Form::kDS, 0},     {"ROR", 8, true, Form::kDS, 0},
    {"ROL", 9, true, Form::kDS, 0},      {"SHR", 10, true, Form::kDS, 0},
    {"SHL", 11, true, Form::kDS, 0},     {"RCR", 12, true, Form::kDS, 0},
    {"RCL", 13, true, Form::kDS, 0},     {"SAR", 14, true, Form::kDS, 0},
    {"REV", 15, true, Form::kDS, 0},     {"MINS", 16, true, Form::kDS, 0},
    {"MAXS", 17, true, Form::kDS, 0},    {"MIN", 18, true, Form::kDS, 0},
    {"MAX", 19, true, Form::kDS, 0},     {"MOVS", 20, true, Form::kDS, 0},
    {"MOVD", 21, true, Form::kDS, 0},    {"MOVI", 22, true, Form::kDS, 0},
    {"JMPRET", 23, true, Form::kDS, 0},  {"JMP", 23, false, Form::kS, 0},
    {"CALL", 23, true, Form::kCall, 0},  {"RET", 23, false, Form::kRet, 0},
    {"AND", 24, true, Form::kDS, 0},     {"TEST", 24, false, Form::kDS, 0},
    {"ANDN", 25, true, Form::kDS, 0},    {"TESTN", 25, false, Form::kDS, 0},
    {"OR", 26, true, Form::kDS, 0},      {"XOR", 27, true, Form::kDS, 0},
    {"MUXC", 28, true, Form::kDS, 0},    {"MUXNC", 29, true, Form::kDS, 0},
    {"MUXZ", 30, true, Form::kDS, 0},    {"MUXNZ", 31, true, Form::kDS, 0},
    {"ADD", 32, true, Form::kDS, 0},     {"SUB", 33, true, Form::kDS, 0},
    {"CMP", 33, false, Form::kDS, 0},    {"ADDABS", 34, true, Form::kDS, 0},
    {"SUBABS", 35, true, Form::kDS, 0},  {"SUMC", 36, true, Form::kDS, 0},
    {"SUMNC", 37, true, Form::kDS, 0},   {"SUMZ", 38, true, Form::kDS, 0},
    {"SUMNZ", 39, true, Form::kDS, 0},   {"MOV", 40, true, Form::kDS, 0},
    {"NEG", 41, true, Form::kDS, 0},     {"ABS", 42, true, Form::kDS, 0},
    {"ABSNEG", 43, true, Form::kDS, 0},  {"NEGC", 44, true, Form::kDS, 0},
    {"NEGNC", 45, true, Form::kDS, 0},   {"NEGZ", 46, true, Form::kDS, 0},
    {"NEGNZ", 47, true, Form::kDS, 0},   {"CMPS", 48, false, Form::kDS, 0},
    {"CMPSX", 49, false, Form::kDS, 0},  {"ADDX", 50, true, Form::kDS, 0},
    {"SUBX", 51, true, Form::kDS, 0},    {"CMPX", 51, false, Form::kDS, 0},
    {"ADDS", 52, true, Form::kDS, 0},    {"SUBS", 53, true, Form::kDS, 0},
    {"ADDSX", 54, true, Form::kDS, 0},   {"SUBSX", 55, true, Form::kDS, 0},
    {"CMPSUB", 56, true, Form::kDS, 0},  {"DJNZ", 57, true, Form::kDS, 0},
    {"TJNZ", 58, false, Form::kDS, 0},   {"TJZ", 59, false, Form::kDS, 0},
    {"WAITPEQ", 60, false, Form::kDS, 0}, {"WAITPNE", 61, false, Form::kDS, 0},
    {"WAITCNT", 62, true, Form::kDS, 0}, {"WAITVID", 63, false, Form::kDS, 0},
    {"NOP", 0, false, Form::kNop, 0},
};

struct Condition {
  const char *name;
  uint32_t bits;  // bit (2*C + Z) set: executes in that case
};

const Condition kConditions[] = {
    {"IF_NEVER", 0x0},     {"IF_NC_AND_NZ", 0x1}, {"IF_NZ_AND_NC", 0x1}, {"IF_A", 0x1},
    {"IF_NC_AND_Z", 0x2},  {"IF_Z_AND_NC", 0x2},  {"IF_NC", 0x3},        {"IF_AE", 0x3},
    {"IF_C_AND_NZ", 0x4},  {"IF_NZ_AND_C", 0x4},  {"IF_NZ", 0x5},        {"IF_NE", 0x5},
    {"IF_C_NE_Z", 0x6},    {"IF_Z_NE_C", 0x6},    {"IF_NC_OR_NZ", 0x7},  {"IF_NZ_OR_NC", 0x7},
    {"IF_C_AND_Z", 0x8},   {"IF_Z_AND_C", 0x8},   {"IF_C_EQ_Z", 0x9},    {"IF_Z_EQ_C", 0x9},
    {"IF_Z", 0xA},         {"IF_E", 0xA},         {"IF_NC_OR_Z", 0xB},   {"IF_Z_OR_NC", 0xB},
    {"IF_C", 0xC},         {"IF_B", 0xC},         {"IF_C_OR_NZ", 0xD},   {"IF_NZ_OR_C", 0xD},
    {"IF_C_OR_Z", 0xE},    {"IF_Z_OR_C", 0xE},    {"IF_BE", 0xE},        {"IF_ALWAYS", 0xF},
};

const uint32_t kAlways = 0xF;
const uint32_t kBitZ = 1u << 25, kBitC = 1u << 24, kBitR = 1u << 23, kBitI = 1u << 22;
const uint32_t kFieldMax = 0x1FF;
// Registers from $1F0 up are the special registers: code ends below them.
const uint32_t kCodeLimit = 0x1F0;

struct Builtin {
  const char *name;
  uint32_t value;
};

const Builtin kBuiltins[] = {
    {"PAR", 0x1F0},     {"CNT", 0x1F1},      {"INA", 0x1F2},      {"INB", 0x1F3},
    {"OUTA", 0x1F4},    {"OUTB", 0x1F5},     {"DIRA", 0x1F6},     {"DIRB", 0x1F7},
    {"CTRA", 0x1F8},    {"CTRB", 0x1F9},     {"FRQA", 0x1FA},     {"FRQB", 0x1FB},
    {"PHSA", 0x1FC},    {"PHSB", 0x1FD},     {"VCFG", 0x1FE},     {"VSCL", 0x1FF},
    {"RCFAST", 0x1},    {"RCSLOW", 0x2},     {"XINPUT", 0x4},     {"XTAL1", 0x8},
    {"XTAL2", 0x10},    {"XTAL3", 0x20},     {"PLL1X", 0x40},     {"PLL2X", 0x80},
    {"PLL4X", 0x100},   {"PLL8X", 0x200},    {"PLL16X", 0x400},   {"TRUE", 0xFFFFFFFF},
    {"FALSE", 0},       {"POSX", 0x7FFFFFFF}, {"NEGX", 0x80000000},
};

enum class Directive { kOrg, kRes, kFit, kLong, kWord, kByte };

const std::pair<const char *, Directive> kDirectives[] = {
    {"ORG", Directive::kOrg},   {"RES", Directive::kRes},   {"FIT", Directive::kFit},
    {"LONG", Directive::kLong}, {"WORD", Directive::kWord}, {"BYTE", Directive::kByte},
};

const char *const kEffects[] = {"WZ", "WC", "WR", "NR"};
const char *const kSections[] = {"CON", "DAT"};

std::string upper(const std::string &text) {
  std::string out = text;
  for (char &c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower(const std::string &text) {
  std::string out = text;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

const Op *find_op(const std::string &key) {
  for (const Op &op : kOps)
    if (key == op.name) return &op;
  return nullptr;
}

const Condition *find_condition(const std::string &key) {
  for (const Condition &condition : kConditions)
    if (key == condition.name) return &condition;
  return nullptr;
}

const Builtin *find_builtin(const std::string &key) {
  for (const Builtin &builtin : kBuiltins)
    if (key == builtin.name) return &builtin;
  return nullptr;
}

const Directive *find_directive(const std::string &key) {
  for (const auto &entry : kDirectives)
    if (key == entry.first) return &entry.second;
  return nullptr;
}

bool is_effect(const std::string &key) {
  for (const char *effect : kEffects)
    if (key == effect) return true;
  return false;
}

bool is_section(const std::string &key) {
  for (const char *section : kSections)
    if (key == section) return true;
  return false;
}

// Words with a meaning of their own: never labels or constants.
bool is_reserved(const std::string &key) {
  return find_op(key) || find_condition(key) || find_builtin(key) || find_directive(key) || is_effect(key) ||
         is_section(key);
}

std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "$%X", static_cast<unsigned>(value));
  return text;
}

// ---------------------------------------------------------------------------
// Lines and tokens.

// A fault in one line: the line is left out and assembly goes on.
struct LineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Tok {
  kName, kLocal, kNumber, kString, kHere, kHash, kComma, kOp, kOpen, kClose, kOpenIndex, kCloseIndex, kEquals
};

struct Token {
  Tok kind;
  std::string text;  // names as written; operators; a string's characters
  uint32_t value;    // numbers
};

using Tokens = std::vector<Token>;

std::string describe(const Token &token) {
  return token.kind == Tok::kString ? "\"" + token.text + "\"" : "'" + token.text + "'";
}

uint32_t digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  return 99;
}

// Digits in `base`, with _ between them, from `at`; at least one digit.
// `start` is where the number's prefix begins, for the reports.
uint32_t scan_number(const std::string &line, size_t &at, uint32_t base, size_t start) {
  uint64_t value = 0;
  bool digits = false;
  while (at < line.size() && (is_name_char(line[at]))) {
    const char c = line[at];
    if (c == '_' && digits) {
      ++at;
      continue;
    }
    const uint32_t digit = digit_value(c);
    if (digit >= base) throw LineError("bad digit '" + std::string(1, c) + "' in number '" +
                                       line.substr(start, at - start + 1) + "'");
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) throw LineError("number does not fit in 32 bits");
    digits = true;
    ++at;
  }
  if (!digits) throw LineError("number without digits");
  return static_cast<uint32_t>(value);
}

Tokens tokenize(const std::string &line) {
  Tokens tokens;
  size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++at;
      continue;
    }
    const size_t start = at;
    if (c == '"') {
      const size_t close = line.find('"', at + 1);
      if (close == std::string::npos) throw LineError("string is not closed");
      if (close == at + 1) throw LineError("empty string");
      tokens.push_back({Tok::kString, line.substr(at + 1, close - at - 1), 0});
      at = close + 1;
    } else if (is_name_start(c)) {
      while (at < line.size() && is_name_char(line[at])) ++at;
      tokens.push_back({Tok::kName, line.substr(start, at - start), 0});
    } else if (c == ':' && at + 1 < line.size() && is_name_start(line[at + 1])) {
      ++at;
      while (at < line.size() && is_name_char(line[at])) ++at;
      tokens.push_back({Tok::kLocal, line.substr(start, at - start), 0});
    } else if (c >= '0' && c <= '9') {
      const uint32_t value = scan_number(line, at, 10, start);
      tokens.push_back({Tok::kNumber, line.substr(start, at - start), value});
    } else if (c == '$') {
      ++at;
      if (at < line.size() && digit_value(line[at]) < 16) {
        const uint32_t value = scan_number(line, at, 16, start);
        tokens.push_back({Tok::kNumber, line.substr(start, at - start), value});
      } else {
        tokens.push_back({Tok::kHere, "$", 0});
      }
    } else if (c == '%') {
      ++at;
      uint32_t base = 2;
      if (at < line.size() && line[at] == '%') {
        ++at;
        base = 4;
      }
      const uint32_t value = scan_number(line, at, base, start);
      tokens.push_back({Tok::kNumber, line.substr(start, at - start), value});
    } else if ((c == '<' || c == '>' || c == '/') && at + 1 < line.size() && line[at + 1] == c) {
      at += 2;
      tokens.push_back({Tok::kOp, line.substr(start, 2), 0});
    } else if (c == '+' || c == '-' || c == '*' || c == '/' || c == '&' || c == '|' || c == '^' || c == '~' ||
               c == '!') {
      ++at;
      tokens.push_back({Tok::kOp, std::string(1, c), 0});
    } else {
      Tok kind;
      switch (c) {
        case '#': kind = Tok::kHash; break;
        case ',': kind = Tok::kComma; break;
        case '(': kind = Tok::kOpen; break;
        case ')': kind = Tok::kClose; break;
        case '[': kind = Tok::kOpenIndex; break;
        case ']': kind = Tok::kCloseIndex; break;
        case '=': kind = Tok::kEquals; break;
        default: {
          const unsigned char byte = static_cast<unsigned char>(c);
          char text[48];
          if (byte >= 0x21 && byte < 0x7F) snprintf(text, sizeof text, "unexpected character '%c'", c);
          else snprintf(text, sizeof text, "unexpected byte $%02X", byte);
          throw LineError(text);
        }
      }
      ++at;
      tokens.push_back({kind, std::string(1, c), 0});
    }
  }
  return tokens;
}

struct SourceLine {
  int number;
  std::string text;
};

// The lines of the source with every comment replaced by spaces, so that
// line numbers stay those of the file. Comments: ' to the end of the line,
// {{ to }}, and { to } with nesting.
std::vector<SourceLine> strip_comments(const std::string &source, int &open_comment_line, bool &unterminated) {
  std::vector<SourceLine> lines;
  std::string current;
  int line = 1;
  int depth = 0;       // nesting of { }
  bool doc = false;    // inside {{ }}
  bool quote = false;  // inside ' to the end of the line
  unterminated = false;
  open_comment_line = 0;
  for (size_t at = 0; at < source.size(); ++at) {
    const char c = source[at];
    if (c == '\n') {
      lines.push_back({line, current});
      current.clear();
      ++line;
      quote = false;
      continue;
    }
    if (quote) continue;
    const char next = at + 1 < source.size() ? source[at + 1] : '\0';
    if (doc) {
      if (c == '}' && next == '}') {
        doc = false;
        ++at;
      }
      current += ' ';
      continue;
    }
    if (depth > 0) {
      if (c == '{') ++depth;
      else if (c == '}') --depth;
      current += ' ';
      continue;
    }
    if (c == '"') {
      // A string runs to its closing quote or the end of the line, and may
      // hold ' and {.
      const size_t close = source.find_first_of("\"\n", at + 1);
      const size_t end = close == std::string::npos || source[close] == '\n' ? close : close + 1;
      current.append(source, at, (end == std::string::npos ? source.size() : end) - at);
      at = (end == std::string::npos ? source.size() : end) - 1;
    } else if (c == '\'') {
      quote = true;
    } else if (c == '{' && next == '{') {
      doc = true;
      open_comment_line = line;
      ++at;
      current += "  ";
    } else if (c == '{') {
      depth = 1;
      open_comment_line = line;
      current += ' ';
    } else {
      current += c;
    }
  }
  lines.push_back({line, current});
  unterminated = doc || depth > 0;
  return lines;
}

// ---------------------------------------------------------------------------
// Statements.

enum class Kind { kEmpty, kConstant, kOrg, kRes, kFit, kData, kInstruction };

struct DataItem {
  Tokens value;
  std::string string;  // the characters of a string item, each one value
  uint32_t count = 1;
};

struct Statement {
  int line = 0;
  std::string scope;   // the global label in force (its key)
  std::string label;   // key of the label this line defines, or empty
  std::string constant;  // key of the constant this line defines, or empty
  Kind kind = Kind::kEmpty;
  const Op *op = nullptr;
  uint32_t condition = kAlways;
  bool has_condition = false;
  unsigned data_size = 4;   // bytes per item of long / word / byte
  Tokens args;              // the tokens after the mnemonic or directive
  std::vector<DataItem> items;
  // Filled in by placement:
  bool placed = false;
  uint32_t address = 0;     // cog address of the statement
  size_t hub_offset = 0;    // byte offset of its first emitted byte
  size_t byte_count = 0;    // bytes it emits
};

struct Symbol {
  enum class Type { kLabel, kConstant } type;
  std::string spelling;  // as defined
  bool global = true;
  int line = 0;
  bool known = false;    // labels: placed; constants: computed
  size_t statement = 0;  // labels: the index of the statement on their line
  uint32_t value = 0;
  // Constants: the expression, with the state of its computation.
  Tokens expr;
  enum class State { kOpen, kComputing, kFailed } state = State::kOpen;
};

// Top-level comma-separated parts of a token list.
std::vector<Tokens> split_commas(const Tokens &tokens) {
  std::vector<Tokens> parts(1);
  int depth = 0;
  for (const Token &token : tokens) {
    if (token.kind == Tok::kOpen || token.kind == Tok::kOpenIndex) ++depth;
    if (token.kind == Tok::kClose || token.kind == Tok::kCloseIndex) --depth;
    if (token.kind == Tok::kComma && depth == 0) parts.emplace_back();
    else parts.back().push_back(token);
  }
  return parts;
}

class Assembler {
 public:
  Assembler(const std::string &source, const std::string &file_name) : source_(source), file_(file_name) {}

  Result run() {
    int open_line = 0;
    bool unterminated = false;
    const std::vector<SourceLine> lines = strip_comments(source_, open_line, unterminated);
    if (unterminated) error(open_line, "comment is not closed");
    for (const SourceLine &line : lines) parse_line(line);
    place();
    compute_constants();
    encode();
    finish();
    return std::move(result_);
  }

 private:
  const std::string &source_;
  std::string file_;
  Result result_;
  std::vector<Statement> statements_;
  std::map<std::string, Symbol> symbols_;  // by upper-case key
  std::vector<std::pair<int, std::string>> errors_;
  bool in_con_ = false;
  std::string scope_;
  std::vector<uint8_t> bytes_;
  int depth_ = 0;  // nesting of the evaluation, bounded for any input
  bool truncated_ = false;

  static const size_t kMaxErrors = 100;
  static const int kMaxDepth = 200;

  void error(int line, const std::string &message) {
    if (errors_.size() >= kMaxErrors) {
      truncated_ = true;
      return;
    }
    errors_.emplace_back(line, message);
  }

  // -------------------------------------------------------------------------
  // Parsing: one statement per line, names declared.

  std::string local_key(const std::string &scope, const std::string &local) const {
    return scope + upper(local);
  }

  void declare(Statement &statement, const Token &name, Symbol::Type type) {
    Symbol symbol;
    symbol.type = type;
    symbol.line = statement.line;
    symbol.statement = statements_.size();  // the line's statement is pushed next
    std::string key;
    if (name.kind == Tok::kLocal) {
      if (type == Symbol::Type::kConstant) throw LineError("a constant cannot be local: " + describe(name));
      key = local_key(scope_, name.text);
      symbol.global = false;
      symbol.spelling = name.text;
    } else {
      key = upper(name.text);
      if (is_reserved(key)) throw LineError(describe(name) + " is a reserved word");
      symbol.spelling = name.text;
    }
    auto found = symbols_.find(key);
    if (found != symbols_.end())
      throw LineError(describe(name) + " is already defined (line " + std::to_string(found->second.line) + ")");
    if (type == Symbol::Type::kLabel) {
      statement.label = key;
      if (name.kind == Tok::kName) scope_ = key;
    }
    symbols_.emplace(key, std::move(symbol));
  }

  void parse_line(const SourceLine &line) {
    Statement statement;
    statement.line = line.number;
    try {
      Tokens tokens = tokenize(line.text);
      size_t at = 0;
      if (at < tokens.size() && tokens[at].kind == Tok::kName && is_section(upper(tokens[at].text))) {
        in_con_ = upper(tokens[at].text) == "CON";
        ++at;
      }
      if (at == tokens.size()) return;
      if (tokens[at].kind == Tok::kName && at + 1 < tokens.size() && tokens[at + 1].kind == Tok::kEquals) {
        statement.kind = Kind::kConstant;
        statement.args.assign(tokens.begin() + static_cast<long>(at) + 2, tokens.end());
        if (statement.args.empty()) throw LineError("missing value of constant " + describe(tokens[at]));
        declare(statement, tokens[at], Symbol::Type::kConstant);
        statement.constant = upper(tokens[at].text);
        symbols_[statement.constant].expr = statement.args;
        statements_.push_back(std::move(statement));
        return;
      }
      if (in_con_) throw LineError("only constants (name = value) belong in a con section");
      const Token &first = tokens[at];
      if (first.kind == Tok::kLocal || (first.kind == Tok::kName && !is_reserved(upper(first.text)))) {
        declare(statement, first, Symbol::Type::kLabel);
        ++at;
        // A first word followed by operands is a mistyped mnemonic, not a label.
        if (at < tokens.size() && tokens[at].kind != Tok::kName && first.kind == Tok::kName)
          throw LineError("unknown instruction " + describe(first));
      }
      statement.scope = scope_;
      if (at < tokens.size() && tokens[at].kind == Tok::kName) {
        if (const Condition *condition = find_condition(upper(tokens[at].text))) {
          statement.condition = condition->bits;
          statement.has_condition = true;
          ++at;
          if (at == tokens.size()) throw LineError("condition without an instruction");
        }
      }
      if (at < tokens.size()) {
        const Token &word = tokens[at];
        const std::string key = word.kind == Tok::kName ? upper(word.text) : std::string();
        const Op *op = key.empty() ? nullptr : find_op(key);
        const Directive *directive = key.empty() ? nullptr : find_directive(key);
        if (op) {
          statement.kind = Kind::kInstruction;
          statement.op = op;
        } else if (directive) {
          if (statement.has_condition) throw LineError("a condition needs an instruction, not " + describe(word));
          switch (*directive) {
            case Directive::kOrg: statement.kind = Kind::kOrg; break;
            case Directive::kRes: statement.kind = Kind::kRes; break;
            case Directive::kFit: statement.kind = Kind::kFit; break;
            case Directive::kLong: statement.kind = Kind::kData; statement.data_size = 4; break;
            case Directive::kWord: statement.kind = Kind::kData; statement.data_size = 2; break;
            case Directive::kByte: statement.kind = Kind::kData; statement.data_size = 1; break;
          }
        } else if (word.kind == Tok::kName && !is_reserved(key)) {
          if (statement.label.empty() || statement.has_condition) throw LineError("unknown instruction " + describe(word));
          throw LineError("unknown instruction " + describe(word) + " after the label " + describe(first));
        } else if (word.kind == Tok::kName || word.kind == Tok::kLocal) {
          throw LineError(describe(word) + " cannot start an instruction");
        } else {
          throw LineError("unexpected " + describe(word));
        }
        statement.args.assign(tokens.begin() + static_cast<long>(at) + 1, tokens.end());
      }
      statements_.push_back(std::move(statement));
    } catch (const LineError &fault) {
      error(line.number, fault.what());
      // A label declared before the fault still gets its address, so that
      // the lines using it are not reported too.
      if (!statement.label.empty()) {
        statement.kind = Kind::kEmpty;
        statements_.push_back(std::move(statement));
      }
    }
  }

  // -------------------------------------------------------------------------
  // Expressions.

  struct Eval {
    const Statement *statement;  // for local names; null inside a constant
    bool has_here;
    uint32_t here;
  };

  struct Depth {
    int &depth;
    explicit Depth(int &d) : depth(d) {
      if (++depth > kMaxDepth) {
        --depth;
        throw LineError("expression nested too deeply");
      }
    }
    ~Depth() { --depth; }
  };

  uint32_t symbol_value(const Token &token, const Eval &eval) {
    std::string key;
    if (token.kind == Tok::kLocal) {
      if (!eval.statement) throw LineError("a constant cannot use the local label " + describe(token));
      key = local_key(eval.statement->scope, token.text);
    } else {
      key = upper(token.text);
      if (const Builtin *builtin = find_builtin(key)) return builtin->value;
      if (is_reserved(key)) throw LineError(describe(token) + " cannot be used as a value");
    }
    auto found = symbols_.find(key);
    if (found == symbols_.end()) throw LineError("undefined symbol " + describe(token));
    Symbol &symbol = found->second;
    if (symbol.type == Symbol::Type::kLabel) {
      if (!symbol.known)
        throw LineError("label " + describe(token) + " comes later: org, res, fit and counts use only what " +
                        "comes before them");
      return symbol.value;
    }
    return constant_value(symbol, token);
  }

  uint32_t constant_value(Symbol &symbol, const Token &token) {
    if (symbol.known) return symbol.value;
    if (symbol.state == Symbol::State::kFailed)
      throw LineError("constant " + describe(token) + " has no value (line " + std::to_string(symbol.line) + ")");
    if (symbol.state == Symbol::State::kComputing)
      throw LineError("constant " + describe(token) + " is defined in terms of itself");
    Depth depth(depth_);
    symbol.state = Symbol::State::kComputing;
    try {
      const uint32_t value = evaluate(symbol.expr, Eval{nullptr, false, 0});
      symbol.state = Symbol::State::kOpen;
      symbol.known = true;
      symbol.value = value;
      return value;
    } catch (...) {
      symbol.state = Symbol::State::kOpen;
      throw;
    }
  }

  struct Parser {
    Assembler &assembler;
    const Tokens &tokens;
    const Eval &eval;
    size_t at = 0;

    bool at_op(const char *op) const {
      return at < tokens.size() && tokens[at].kind == Tok::kOp && tokens[at].text == op;
    }

    // Loosest first: + -, then * / //, then | ^, then &, then << >>, then unary.
    uint32_t additive() {
      uint32_t value = multiplicative();
      for (;;) {
        if (at_op("+")) {
          ++at;
          value += multiplicative();
        } else if (at_op("-")) {
          ++at;
          value -= multiplicative();
        } else {
          return value;
        }
      }
    }

    uint32_t multiplicative() {
      uint32_t value = bitwise_or();
      for (;;) {
        if (at_op("*")) {
          ++at;
          value *= bitwise_or();
        } else if (at_op("/") || at_op("//")) {
          const bool modulo = tokens[at].text == "//";
          ++at;
          const int64_t divisor = static_cast<int32_t>(bitwise_or());
          if (divisor == 0) throw LineError("division by zero");
          const int64_t dividend = static_cast<int32_t>(value);
          value = static_cast<uint32_t>(modulo ? dividend % divisor : dividend / divisor);
        } else {
          return value;
        }
      }
    }

    uint32_t bitwise_or() {
      uint32_t value = bitwise_and();
      for (;;) {
        if (at_op("|")) {
          ++at;
          value |= bitwise_and();
        } else if (at_op("^")) {
          ++at;
          value ^= bitwise_and();
        } else {
          return value;
        }
      }
    }

    uint32_t bitwise_and() {
      uint32_t value = shift();
      while (at_op("&")) {
        ++at;
        value &= shift();
      }
      return value;
    }

    uint32_t shift() {
      uint32_t value = unary();
      for (;;) {
        if (at_op("<<")) {
          ++at;
          value <<= (unary() & 31);
        } else if (at_op(">>")) {
          ++at;
          value >>= (unary() & 31);
        } else {
          return value;
        }
      }
    }

    uint32_t unary() {
      Depth depth(assembler.depth_);
      if (at_op("-")) {
        ++at;
        return 0u - unary();
      }
      if (at_op("+")) {
        ++at;
        return unary();
      }
      if (at_op("!") || at_op("~")) {
        ++at;
        return ~unary();
      }
      return primary();
    }

    uint32_t primary() {
      if (at == tokens.size()) throw LineError("missing value");
      const Token &token = tokens[at++];
      switch (token.kind) {
        case Tok::kNumber: return token.value;
        case Tok::kString:
          if (token.text.size() != 1)
            throw LineError("the string " + describe(token) + " is not one character: only data takes longer ones");
          return static_cast<unsigned char>(token.text[0]);
        case Tok::kHere:
          if (!eval.has_here) throw LineError("'$' (the current address) has no meaning in a constant");
          return eval.here;
        case Tok::kName:
        case Tok::kLocal: return assembler.symbol_value(token, eval);
        case Tok::kOpen: {
          const uint32_t value = additive();
          if (at == tokens.size() || tokens[at].kind != Tok::kClose) throw LineError("missing ')'");
          ++at;
          return value;
        }
        default: throw LineError("unexpected " + describe(token));
      }
    }
  };

  uint32_t evaluate(const Tokens &tokens, const Eval &eval) {
    if (tokens.empty()) throw LineError("missing value");
    Parser parser{*this, tokens, eval};
    const uint32_t value = parser.additive();
    if (parser.at != tokens.size()) throw LineError("unexpected " + describe(tokens[parser.at]));
    return value;
  }

  Eval at_statement(const Statement &statement) { return Eval{&statement, true, statement.address}; }

  // -------------------------------------------------------------------------
  // Placement: cog addresses of labels, hub offsets of what is emitted.

  // `value[count]` for data.
  DataItem data_item(const Tokens &part, const Statement &statement) {
    DataItem item;
    if (part.size() == 1 && part[0].kind == Tok::kString) {
      // One item per character, each its own value.
      item.string = part[0].text;
      item.count = static_cast<uint32_t>(part[0].text.size());
      return item;
    }
    if (!part.empty() && part.back().kind == Tok::kCloseIndex) {
      size_t open = part.size();
      int depth = 0;
      for (size_t i = part.size(); i-- > 0;) {
        if (part[i].kind == Tok::kCloseIndex) ++depth;
        if (part[i].kind == Tok::kOpenIndex && --depth == 0) {
          open = i;
          break;
        }
      }
      if (open == part.size()) throw LineError("missing '['");
      const Tokens count(part.begin() + static_cast<long>(open) + 1, part.end() - 1);
      item.count = evaluate(count, at_statement(statement));
      if (item.count > kCodeLimit * 4) throw LineError("count " + hex(item.count) + " is past the cog's registers");
      item.value.assign(part.begin(), part.begin() + static_cast<long>(open));
    } else {
      item.value = part;
    }
    if (item.value.empty()) throw LineError("missing value");
    return item;
  }

  void place() {
    uint32_t org = 0;
    size_t cog_bytes = 0;   // bytes since the org
    size_t hub_bytes = 0;   // bytes emitted
    bool after_res = false;
    auto align = [&](size_t to) {
      while (cog_bytes % to != 0) {
        ++cog_bytes;
        ++hub_bytes;
      }
    };
    auto address = [&]() { return org + static_cast<uint32_t>(cog_bytes / 4); };
    for (Statement &statement : statements_) {
      try {
        switch (statement.kind) {
          case Kind::kInstruction:
          case Kind::kRes: align(4); break;
          case Kind::kData: align(statement.data_size); break;
          default: break;
        }
        if (statement.kind == Kind::kOrg) {
          const uint32_t value = statement.args.empty() ? 0 : evaluate(statement.args, at_statement(statement));
          if (value > kCodeLimit) throw LineError("org " + hex(value) + " is past $1F0");
          align(4);
          org = value;
          cog_bytes = 0;
          after_res = false;
        }
        statement.address = address();
        if (!statement.label.empty()) {
          Symbol &label = symbols_[statement.label];
          label.known = true;
          label.value = statement.address;
        }
        switch (statement.kind) {
          case Kind::kRes: {
            const uint32_t count = statement.args.empty() ? 1 : evaluate(statement.args, at_statement(statement));
            if (count > kCodeLimit || address() + count > kCodeLimit)
              throw LineError("res " + std::to_string(count) + " at " + hex(address()) + " reaches past $1F0");
            cog_bytes += static_cast<size_t>(count) * 4;
            after_res = after_res || count > 0;
            break;
          }
          case Kind::kFit: {
            const uint32_t limit =
                statement.args.empty() ? kCodeLimit : evaluate(statement.args, at_statement(statement));
            const uint32_t end = org + static_cast<uint32_t>((cog_bytes + 3) / 4);
            if (end > limit) throw LineError("the code ends at " + hex(end) + ", past the fit of " + hex(limit));
            break;
          }
          case Kind::kData:
          case Kind::kInstruction: {
            if (after_res)
              throw LineError("code or data after res would load into the registers that res reserved");
            size_t size = 4;
            if (statement.kind == Kind::kData) {
              if (statement.args.empty()) throw LineError("missing value");
              size = 0;
              for (const Tokens &part : split_commas(statement.args)) {
                statement.items.push_back(data_item(part, statement));
                size += static_cast<size_t>(statement.items.back().count) * statement.data_size;
              }
            }
            if (org * 4 + cog_bytes + size > kCodeLimit * 4)
              throw LineError("code past $1F0: the special registers start there");
            statement.placed = true;
            statement.hub_offset = hub_bytes;
            statement.byte_count = size;
            cog_bytes += size;
            hub_bytes += size;
            break;
          }
          default: break;
        }
      } catch (const LineError &fault) {
        error(statement.line, fault.what());
      }
      if (!statement.label.empty() || statement.placed || statement.kind == Kind::kRes)
        result_.placements.push_back({statement.line, statement.address, statement.hub_offset / 4,
                                    statement.placed ? (statement.byte_count + statement.hub_offset % 4 + 3) / 4
                                                     : 0,
                                    false});
    }
    bytes_.assign((hub_bytes + 3) / 4 * 4, 0);
  }

  // -------------------------------------------------------------------------
  // Values and encodings.

  // Each constant's fault is reported once, on its own line; the lines that
  // use it say only that it has no value.
  void compute_constants() {
    for (const Statement &statement : statements_) {
      if (statement.kind != Kind::kConstant) continue;
      Symbol &symbol = symbols_[statement.constant];
      try {
        constant_value(symbol, Token{Tok::kName, symbol.spelling, 0});
      } catch (const LineError &fault) {
        symbol.state = Symbol::State::kFailed;
        error(statement.line, fault.what());
      }
      if (symbol.known) result_.placements.push_back({statement.line, symbol.value, 0, 0, true});
    }
  }

  uint32_t field(const Tokens &tokens, const Statement &statement, const char *what) {
    const uint32_t value = evaluate(tokens, at_statement(statement));
    if (value > kFieldMax) throw LineError(std::string(what) + " " + hex(value) + " cannot exceed $1FF");
    return value;
  }

  // The D operand: always a register address.
  uint32_t destination(const Tokens &tokens, const Statement &statement) {
    if (tokens.empty()) throw LineError("missing destination");
    if (tokens[0].kind == Tok::kHash) throw LineError("the destination cannot be an immediate (#)");
    return field(tokens, statement, "destination register");
  }

  // The S operand: a register address, or with # a 9-bit immediate.
  uint32_t source(const Tokens &tokens, const Statement &statement, bool &immediate) {
    if (tokens.empty()) throw LineError("missing source");
    immediate = tokens[0].kind == Tok::kHash;
    if (!immediate) return field(tokens, statement, "source register");
    const Tokens value(tokens.begin() + 1, tokens.end());
    if (value.empty()) throw LineError("missing value after '#'");
    return field(value, statement, "source constant");
  }

  // Removes the effects at the end of an instruction's operands.
  uint32_t effects(Tokens &args, uint32_t word) {
    bool wr = false, nr = false;
    while (!args.empty() && args.back().kind == Tok::kName && is_effect(upper(args.back().text))) {
      const std::string effect = upper(args.back().text);
      args.pop_back();
      if (effect == "WZ") word |= kBitZ;
      if (effect == "WC") word |= kBitC;
      if (effect == "WR") wr = true;
      if (effect == "NR") nr = true;
      if (!args.empty() && args.back().kind == Tok::kComma) {
        args.pop_back();
        if (args.empty() || (args.back().kind == Tok::kName && is_effect(upper(args.back().text)))) continue;
        // The comma belonged to the operands: `mov x, wz` lacks its source.
        args.push_back({Tok::kComma, ",", 0});
        break;
      }
    }
    if (wr && nr) throw LineError("wr and nr together");
    if (wr) word |= kBitR;
    if (nr) word &= ~kBitR;
    return word;
  }

  const Symbol &call_label(const Token &name, const Statement &statement, const std::string &suffix) {
    std::string key;
    if (name.kind == Tok::kLocal) key = local_key(statement.scope, name.text + suffix);
    else key = upper(name.text + suffix);
    auto found = symbols_.find(key);
    if (found != symbols_.end() && found->second.type == Symbol::Type::kLabel) return found->second;
    if (suffix.empty()) throw LineError("call takes a label: " + describe(name) + " is not one");
    throw LineError("call " + name.text + " needs a label " + name.text + suffix + " (the ret of the routine)");
  }

  // The instruction a label stands on: that of its line, or of the first
  // line after it that emits, unless org or res comes first.
  const Statement *labelled_instruction(const Symbol &label) const {
    for (size_t i = label.statement; i < statements_.size(); ++i) {
      const Statement &statement = statements_[i];
      if (statement.kind == Kind::kInstruction) return &statement;
      if (statement.kind == Kind::kData || statement.kind == Kind::kRes) return nullptr;
      if (statement.kind == Kind::kOrg && i != label.statement) return nullptr;
    }
    return nullptr;
  }

  uint32_t encode_instruction(const Statement &statement) {
    const Op &op = *statement.op;
    Tokens args = statement.args;
    if (op.form == Form::kNop) {
      if (statement.has_condition) throw LineError("nop takes no condition");
      if (!args.empty()) throw LineError("nop takes no operands");
      return 0;
    }
    uint32_t word = op.opcode << 26 | statement.condition << 18 | (op.result ? kBitR : 0);
    word = effects(args, word);
    const std::vector<Tokens> operands = args.empty() ? std::vector<Tokens>() : split_commas(args);
    auto expect = [&](size_t count, const char *form) {
      if (operands.size() != count)
        throw LineError(lower(op.name) + " takes " + form + ", not " + std::to_string(operands.size()) +
                        " operand" + (operands.size() == 1 ? "" : "s"));
    };
    bool immediate = false;
    switch (op.form) {
      case Form::kDS: {
        expect(2, "D, S");
        const uint32_t d = destination(operands[0], statement);
        const uint32_t s = source(operands[1], statement, immediate);
        word |= d << 9 | s;
        break;
      }
      case Form::kS: {
        expect(1, "S");
        word |= source(operands[0], statement, immediate);
        break;
      }
      case Form::kD: {
        expect(1, "D");
        word |= destination(operands[0], statement) << 9 | op.s;
        immediate = true;
        break;
      }
      case Form::kCall: {
        expect(1, "#label");
        const Tokens &target = operands[0];
        if (target.size() != 2 || target[0].kind != Tok::kHash ||
            (target[1].kind != Tok::kName && target[1].kind != Tok::kLocal))
          throw LineError("call takes #label");
        const uint32_t entry = call_label(target[1], statement, "").value;
        const Symbol &ret_label = call_label(target[1], statement, "_ret");
        const uint32_t ret = ret_label.value;
        // The call writes the return address into the S field there: on any
        // instruction but a jump it would change what that instruction does.
        // (A register, long or res, may take it for a `jmp x_ret`.)
        const Statement *ret_instruction = labelled_instruction(ret_label);
        if (ret_instruction && ret_instruction->op->opcode != 23)
          throw LineError(target[1].text + "_ret is on " + lower(ret_instruction->op->name) + " (line " +
                          std::to_string(ret_instruction->line) + "), not on the routine's ret");
        // The instruction after a jump is fetched before the CALL writes the
        // return address: a ret that is the first instruction would jump
        // to the stale one.
        if (entry == ret)
          throw LineError(target[1].text + "_ret is the first instruction of " + target[1].text +
                          ": its return address would not be written in time");
        word |= ret << 9 | entry;
        immediate = true;
        break;
      }
      case Form::kRet:
        expect(0, "no operands");
        immediate = true;
        break;
      case Form::kNop: break;
    }
    if (immediate) word |= kBitI;
    return word;
  }

  void emit(size_t offset, uint32_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  void encode() {
    for (const Statement &statement : statements_) {
      if (!statement.placed) continue;
      try {
        if (statement.kind == Kind::kInstruction) {
          emit(statement.hub_offset, encode_instruction(statement), 4);
          continue;
        }
        size_t offset = statement.hub_offset;
        for (const DataItem &item : statement.items) {
          const uint32_t value = item.string.empty() ? evaluate(item.value, at_statement(statement)) : 0;
          if (statement.data_size < 4) {
            // A value fits if it is the field as unsigned or as signed.
            const uint32_t bits = 8 * statement.data_size;
            const uint32_t high = value >> (bits - 1);
            if (high != 0 && high != 1 && high != (0xFFFFFFFFu >> (bits - 1)))
              throw LineError(hex(value) + " does not fit in a " + (bits == 8 ? "byte" : "word"));
          }
          for (uint32_t i = 0; i < item.count; ++i) {
            emit(offset, item.string.empty() ? value : static_cast<unsigned char>(item.string[i]),
                 statement.data_size);
            offset += statement.data_size;
          }
        }
      } catch (const LineError &fault) {
        error(statement.line, fault.what());
      }
    }
  }

  void finish() {
    for (size_t at = 0; at + 3 < bytes_.size(); at += 4)
      result_.longs.push_back(static_cast<uint32_t>(bytes_[at]) | static_cast<uint32_t>(bytes_[at + 1]) << 8 |
                              static_cast<uint32_t>(bytes_[at + 2]) << 16 |
                              static_cast<uint32_t>(bytes_[at + 3]) << 24);
    for (const auto &entry : symbols_)
      if (entry.second.global && entry.second.known) result_.symbols[entry.second.spelling] = entry.second.value;
    std::stable_sort(result_.placements.begin(), result_.placements.end(),
                     [](const Placement &a, const Placement &b) { return a.line < b.line; });
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &fault : errors_)
      result_.errors.push_back(file_ + ":" + std::to_string(fault.first) + ": " + fault.second);
    if (truncated_) result_.errors.push_back(file_ + ": too many errors; the rest are not shown");
  }
};

}  // namespace

Result assemble(const std::string &source, const std::string &file_name) {
  return Assembler(source, file_name).run();
}

namespace {

// A source with its includes in place, and where each of its lines is from.
struct Expansion {
  std::string text;
  std::vector<std::pair<std::string, int>> origin;  // per line: file and line
  std::vector<std::string> errors;
};

const int kMaxIncludeDepth = 8;

bool read_text_file(const std::string &path, std::string *text) {
  FILE *in = fopen(path.c_str(), "rb");
  if (!in) return false;
  char chunk[4096];
  size_t got;
  text->clear();
  while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) text->append(chunk, got);
  const bool failed = ferror(in) != 0;
  fclose(in);
  return !failed;
}

// The file named by an include line (its text with the comments taken
// out): `include "name"`, any case, nothing else; empty for another line.
std::string included_name(const std::string &line) {
  size_t at = line.find_first_not_of(" \t\r");
  if (at == std::string::npos || line.size() - at < 7 || lower(line.substr(at, 7)) != "include") return "";
  at = line.find_first_not_of(" \t\r", at + 7);
  if (at == std::string::npos || line[at] != '"') return "";
  const size_t close = line.find('"', at + 1);
  if (close == std::string::npos || close == at + 1) return "";
  if (line.find_first_not_of(" \t\r", close + 1) != std::string::npos) return "";
  return line.substr(at + 1, close - at - 1);
}

void expand(const std::string &path, int depth, Expansion *out) {
  std::string source;
  if (!read_text_file(path, &source)) {
    out->errors.push_back(path + ": cannot read it");
    return;
  }
  int open_line = 0;
  bool unterminated = false;
  const std::vector<SourceLine> stripped = strip_comments(source, open_line, unterminated);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  size_t at = 0;
  for (int line = 1; at <= source.size(); ++line) {
    size_t end = source.find('\n', at);
    if (end == std::string::npos) end = source.size();
    std::string raw = source.substr(at, end - at);
    at = end + 1;
    const std::string name = line - 1 < static_cast<int>(stripped.size()) ? included_name(stripped[line - 1].text) : "";
    if (!name.empty()) {
      if (depth >= kMaxIncludeDepth)
        out->errors.push_back(path + ":" + std::to_string(line) + ": includes nested more than " +
                              std::to_string(kMaxIncludeDepth) + " deep");
      else
        expand(name[0] == '/' ? name : folder + name, depth + 1, out);
      // The line itself stays, blank where it named the file, for what
      // may follow it (a comment that goes on).
      const size_t quote = raw.rfind('"');
      for (size_t i = 0; i <= quote && i < raw.size(); ++i)
        if (raw[i] != '\t') raw[i] = ' ';
    }
    out->text += raw + "\n";
    out->origin.emplace_back(path, line);
    if (end == source.size()) break;
  }
}

}  // namespace

Result assemble_file(const std::string &path, std::string *source) {
  Expansion expansion;
  expand(path, 0, &expansion);
  if (source) *source = expansion.text;
  if (!expansion.errors.empty()) {
    Result failed;
    failed.errors = expansion.errors;
    return failed;
  }
  Result result = assemble(expansion.text, path);
  // "path:N: ..." names a line of the expansion: the line it came from.
  for (std::string &error : result.errors) {
    if (error.compare(0, path.size() + 1, path + ":") != 0) continue;
    size_t digits = path.size() + 1;
    int line = 0;
    while (digits < error.size() && error[digits] >= '0' && error[digits] <= '9')
      line = line * 10 + (error[digits++] - '0');
    if (digits == path.size() + 1 || line < 1 || line > static_cast<int>(expansion.origin.size())) continue;
    const auto &from = expansion.origin[static_cast<size_t>(line - 1)];
    error = from.first + ":" + std::to_string(from.second) + error.substr(digits);
  }
  return result;
}

bool is_identifier(const std::string &name) {
  if (name.empty() || !is_name_start(name[0])) return false;
  for (char c : name)
    if (!is_name_char(c)) return false;
  return true;
}

std::string header(const Result &result, const std::string &ident, const std::string &source_name) {
  std::string text = "// Assembled by p1asm from " + source_name + ". Do not edit: the build writes it.\n";
  text += "#pragma once\n\n#include <cstdint>\n\nnamespace " + ident + " {\n\n";
  text += "constexpr uint32_t kCode[] = {\n";
  char item[32];
  for (size_t i = 0; i < result.longs.size(); ++i) {
    snprintf(item, sizeof item, "%s0x%08X,", i % 6 == 0 ? "    " : " ", static_cast<unsigned>(result.longs[i]));
    text += item;
    if (i % 6 == 5 || i + 1 == result.longs.size()) text += "\n";
  }
  text += "};\nconstexpr unsigned kLongs = " + std::to_string(result.longs.size()) + ";\n\n";
  for (const auto &symbol : result.symbols) {
    snprintf(item, sizeof item, "0x%X", static_cast<unsigned>(symbol.second));
    text += "constexpr uint32_t kSym_" + symbol.first + " = " + item + ";\n";
  }
  text += "\n}  // namespace " + ident + "\n";
  return text;
}

std::string listing(const Result &result, const std::string &source) {
  std::string text;
  size_t next = 0;  // placements are in line order
  int number = 0;
  size_t at = 0;
  char column[48];
  while (at <= source.size()) {
    size_t end = source.find('\n', at);
    if (end == std::string::npos) end = source.size();
    std::string line = source.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    bool shown = false;
    while (next < result.placements.size() && result.placements[next].line < number) ++next;
    for (; next < result.placements.size() && result.placements[next].line == number; ++next) {
      const Placement &placement = result.placements[next];
      if (placement.constant) {
        snprintf(column, sizeof column, "%5d  =    %08X  ", number, static_cast<unsigned>(placement.address));
        text += column + line + "\n";
        shown = true;
        continue;
      }
      for (size_t i = 0; i == 0 || i < placement.long_count; ++i) {
        const size_t index = placement.first_long + i;
        if (i < placement.long_count && index < result.longs.size())
          snprintf(column, sizeof column, "%5d  %03X  %08X  ", number,
                   static_cast<unsigned>(placement.address + i), static_cast<unsigned>(result.longs[index]));
        else
          snprintf(column, sizeof column, "%5d  %03X            ", number, static_cast<unsigned>(placement.address));
        std::string row = column + (shown ? std::string() : line);
        while (!row.empty() && row.back() == ' ') row.pop_back();
        text += row + "\n";
        shown = true;
      }
    }
    if (end == source.size() && line.empty() && !shown) break;  // after the last newline
    if (!shown) {
      snprintf(column, sizeof column, "%5d", number);
      text += column + (line.empty() ? std::string() : "                 " + line) + "\n";
    }
    if (end == source.size()) break;
    at = end + 1;
  }
  if (result.symbols.empty()) return text;
  size_t width = 0;
  for (const auto &symbol : result.symbols) width = std::max(width, symbol.first.size());
  text += "\nsymbols\n";
  for (const auto &symbol : result.symbols) {
    snprintf(column, sizeof column, "%08X", static_cast<unsigned>(symbol.second));
    text += "  " + symbol.first + std::string(width - symbol.first.size() + 2, ' ') + column + "\n";
  }
  return text;
}

}  // namespace p1asm
