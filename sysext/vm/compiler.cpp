/*
 * Compiles filter source text straight into byte code in one pass. Lexer hands out one lexeme per
 * next() call and remembers where the previous lexeme ended; Compiler pulls lexemes, dispatches
 * each form on its head and appends opcodes and operands to program_.code as it reads. Operands
 * are compiled by recursion, so a nested form's code precedes the opcode that consumes it. Jumps
 * are written with a zero TARGET and patched by land() once the code they skip exists, so every
 * TARGET points forward.
 */
#include "sysext/vm/compiler.h"

#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "sysext/vm/byte_code.h"
#include "sysext/vm/define_loader.h"
#include "sysext/vm/vm_error.h"

namespace NS_TqVM {

namespace {

// The three number kinds are told apart by how a number is written: no point, a point, or an F
// suffix.
enum class Lex { kEnd, kOpen, kClose, kIdentifier, kOperator, kString, kNumInt, kNumBcd, kNumDouble };

struct Lexeme {
  Lex kind = Lex::kEnd;
  const char* start = nullptr;
  size_t length = 0;

  bool is(const char* text) const {
    return std::strlen(text) == length && std::memcmp(start, text, length) == 0;
  }
};

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Lexer {
 public:
  explicit Lexer(const char* source) : pos_(source), lastEnd_(source) {}

  // Reads the next lexeme; the end of the previous one is kept for form errors.
  Lexeme next() {
    // lastEnd_ takes the position before blanks are skipped, so a form error quotes the source
    // from just after the previous lexeme, blanks included: "(= a 1) x" reports at " x".
    lastEnd_ = pos_;
    for (;;) {
      while (isBlank(*pos_)) ++pos_;
      if (pos_[0] == '/' && pos_[1] == '*') {
        // The search for the closing "*/" starts at the opening slash, so "/*/" is a
        // whole comment.
        const char* close = std::strstr(pos_ + 1, "*/");
        if (!close) raise(TQERR_VM_WRONG_LEXEME, "get next lexeme", pos_);
        pos_ = close + 2;
        continue;
      }
      break;
    }
    Lexeme lx;
    lx.start = pos_;
    const char* p = pos_;
    char c = *p;
    if (c == 0) {
      lx.kind = Lex::kEnd;
      return lx;
    }
    if (c == '(' || c == ')') {
      lx.kind = c == '(' ? Lex::kOpen : Lex::kClose;
      lx.length = 1;
      pos_ = p + 1;
      return lx;
    }
    // A sign followed directly by a digit or a point starts a signed number; otherwise it is an
    // operator. So "- 1" is subtraction and "-1" is a literal.
    if ((c == '+' || c == '-') && (isDigit(p[1]) || p[1] == '.')) {
      p = number(lx, p + 1, true);
    } else if (c == '+' || c == '-' || c == '*' || c == '&' || c == '=' || c == '/') {
      lx.kind = Lex::kOperator;
      ++p;
    } else if (c == '!') {
      // '!' is an operator only as "!=", so "!a" fails here.
      if (p[1] != '=') raise(TQERR_VM_WRONG_LEXEME, "get next lexeme", lx.start);
      lx.kind = Lex::kOperator;
      p += 2;
    } else if (c == '<' || c == '>') {
      lx.kind = Lex::kOperator;
      p += p[1] == '=' ? 2 : 1;
    } else if (c == '"') {
      // Up to the next quote that does not directly follow a backslash.
      ++p;
      while (*p && !(*p == '"' && p[-1] != '\\')) ++p;
      if (!*p) raise(TQERR_VM_WRONG_LEXEME, "get lexeme STRING", lx.start);
      ++p;
      lx.kind = Lex::kString;
    } else if (isLetter(c) || c == ':') {
      while (isLetter(*p) || isDigit(*p) || *p == '_' || *p == ':') ++p;
      lx.kind = Lex::kIdentifier;
    } else if (isDigit(c) || c == '.') {
      p = number(lx, p, false);
    } else {
      raise(TQERR_VM_WRONG_LEXEME, "get next lexeme", lx.start);
    }
    // Every lexeme but the parentheses must be followed by a delimiter.
    if (*p && !isBlank(*p) && *p != '(' && *p != ')' && !(p[0] == '/' && p[1] == '*'))
      raise(TQERR_VM_WRONG_LEXEME, "get next lexeme", lx.start);
    lx.length = static_cast<size_t>(p - lx.start);
    pos_ = p;
    return lx;
  }

  // Where a form error is reported: just after the last lexeme that was good.
  const char* formErrorPosition() const { return lastEnd_; }

 private:
  // p is already past any sign. Hex is recognized only unsigned, so "-0x10" reads "-0" here and
  // then fails next()'s delimiter check on the 'x'.
  const char* number(Lexeme& lx, const char* p, bool signedNumber) {
    if (!signedNumber && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      p += 2;
      while (isHexDigit(*p)) ++p;
      if (*p == '.') raise(TQERR_VM_WRONG_LEXEME, "get lexeme NUM", lx.start);
      lx.kind = Lex::kNumInt;
      return p;
    }
    bool point = false;
    lx.kind = Lex::kNumInt;
    for (;; ++p) {
      char c = *p;
      if (isDigit(c)) continue;
      if (c == '.') {
        if (point) raise(TQERR_VM_WRONG_LEXEME, "get lexeme NUM", lx.start);
        point = true;
        continue;
      }
      // Letters A to E may not follow the digits, which rules out exponents such as "1e5". An F
      // ends the number as a double, as in "1.5f".
      if ((c >= 'A' && c <= 'E') || (c >= 'a' && c <= 'e'))
        raise(TQERR_VM_WRONG_LEXEME, "get lexeme NUM", lx.start);
      if (c == 'F' || c == 'f') {
        lx.kind = Lex::kNumDouble;
        return p + 1;
      }
      break;
    }
    if (point) lx.kind = Lex::kNumBcd;
    return p;
  }

  const char* pos_;
  const char* lastEnd_;
};

class Compiler {
 public:
  Compiler(CVmProgram& program, const char* source) : program_(program), lexer_(source) {}

  void program() {
    if (lexer_.next().kind != Lex::kOpen) formError(TQERR_VM_SYNTAX_ERROR, "compile");
    form();
    if (lexer_.next().kind != Lex::kEnd) formError(TQERR_VM_SYNTAX_ERROR, "compile");
  }

 private:
  [[noreturn]] void formError(TqErr code, const char* message) {
    raise(code, message, lexer_.formErrorPosition());
  }

  // ---- emitting
  platform::AreaVector<uint8_t>& code() { return program_.code; }
  void op(uint8_t opcode) { code().push_back(opcode); }
  void u32(uint32_t v) {
    uint8_t b[4];
    tq::storeLE32(b, v);
    code().insert(code().end(), b, b + 4);
  }
  void bytes(const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    code().insert(code().end(), p, p + n);
  }
  // NAME or string body: u32 n, the text and its NUL.
  void text(const char* t, size_t n) {
    u32(static_cast<uint32_t>(n + 1));
    bytes(t, n);
    code().push_back(0);
  }
  void pushVar(const Lexeme& name) {
    op(kPushVar);
    text(name.start, name.length);
  }
  void ldcs(const char* t, size_t n) {
    op(kLdcs);
    u32(TQVM_TYPE_STRING);
    text(t, n);
  }
  void ldcU32(uint32_t v) {
    op(kLdc);
    u32(TQVM_TYPE_UINT32);
    u32(v);
  }
  // A jump with a placeholder TARGET; returns where its operand lies.
  size_t jump(uint8_t opcode) {
    op(opcode);
    size_t at = code().size();
    u32(0);
    return at;
  }
  void land(size_t placeholder) {
    // The target is the current code size, which is the offset of whatever is emitted next, or the
    // code end.
    tq::storeLE32(code().data() + placeholder, static_cast<uint32_t>(code().size()));
  }

  // ---- operands
  // Compiles one operand starting with lx; false when lx cannot start one.
  bool tryOperand(const Lexeme& lx) {
    switch (lx.kind) {
      case Lex::kOpen: form(); return true;
      case Lex::kIdentifier: pushVar(lx); return true;
      case Lex::kString: stringConstant(lx); return true;
      case Lex::kNumInt: integerConstant(lx); return true;
      case Lex::kNumBcd: decimalConstant(lx); return true;
      case Lex::kNumDouble: {
        double d = std::atof(lx.start);  // stops at the suffix
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        op(kLdc);
        u32(TQVM_TYPE_DOUBLE);
        uint8_t b[8];
        tq::storeLE64(b, bits);
        bytes(b, 8);
        return true;
      }
      default: return false;
    }
  }
  void operand(const Lexeme& lx) {
    if (!tryOperand(lx)) formError(TQERR_VM_SYNTAX_ERROR, "compile expression");
  }
  void operand() { operand(lexer_.next()); }

  void stringConstant(const Lexeme& lx) {
    // The text between the quotes, each backslash dropped and the character after it kept.
    platform::AreaString value;
    // end is the closing quote, so the loop covers only the text between the quotes.
    const char* end = lx.start + lx.length - 1;
    for (const char* p = lx.start + 1; p < end; ++p) {
      if (*p == '\\' && p + 1 < end) ++p;
      value.push_back(*p);
    }
    ldcs(value.data(), value.size());
  }

  void integerConstant(const Lexeme& lx) {
    const char* p = lx.start;
    const char* end = lx.start + lx.length;
    bool negative = false;
    uint64_t magnitude = 0;
    // Only '-' makes the value negative, so "+7" is a UINT32 7.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!negative && end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      p += 2;
      if (p == end) raise(TQERR_VM_SYNTAX_ERROR, "get from NUM_INT(hex) lexeme", lx.start);
      while (p < end && *p == '0') ++p;
      if (end - p > 16) raise(TQERR_VM_NUMERIC_OVERFLOW, "get from NUM_INT(hex) lexeme", lx.start);
      for (; p < end; ++p) {
        char c = *p;
        // (c | 0x20) lowercases an A to F letter, so 'F' and 'f' both give 15.
        int digit = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        magnitude = magnitude << 4 | static_cast<uint64_t>(digit);
      }
    } else {
      for (; p < end; ++p) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tests for overflow before multiplying. For "18446744073709551616", magnitude
        // 1844674407370955161 with digit 6 exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160, so
        // it overflows. A last digit of 5 would fit, giving UINT64_MAX.
        if (magnitude > (UINT64_MAX - digit) / 10)
          raise(TQERR_VM_NUMERIC_OVERFLOW, "get from NUM_INT lexeme", lx.start);
        magnitude = magnitude * 10 + digit;
      }
    }
    op(kLdc);
    if (negative) {
      // The limits are the positive maxima, so "-2147483648" becomes INT64 and
      // "-9223372036854775808" overflows. Unsigned negation forms the two's complement: -1 is
      // stored as 0xFFFFFFFF.
      if (magnitude <= 2147483647u) {
        u32(TQVM_TYPE_INT32);
        u32(static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude)));
      } else if (magnitude <= 9223372036854775807ull) {
        u32(TQVM_TYPE_INT64);
        uint8_t b[8];
        tq::storeLE64(b, 0ull - magnitude);
        bytes(b, 8);
      } else {
        raise(TQERR_VM_NUMERIC_OVERFLOW, "compile NUM_INT", lx.start);
      }
    } else if (magnitude <= UINT32_MAX) {
      u32(TQVM_TYPE_UINT32);
      u32(static_cast<uint32_t>(magnitude));
    } else {
      u32(TQVM_TYPE_UINT64);
      uint8_t b[8];
      tq::storeLE64(b, magnitude);
      bytes(b, 8);
    }
  }

  void decimalConstant(const Lexeme& lx) {
    const char* p = lx.start;
    const char* end = lx.start + lx.length;
    if (*p == '+' || *p == '-') ++p;
    if (p == end) raise(TQERR_VM_VAR_ZERO, "get BCD type", lx.start);
    int precision = 0, scale = 0;
    bool afterPoint = false;
    for (; p < end; ++p) {
      if (*p == '.') {
        afterPoint = true;
        continue;
      }
      // precision counts every digit and scale counts those after the point; "12.345" gives
      // precision 5, scale 3.
      ++precision;
      if (afterPoint) ++scale;
    }
    // A lone "." (no digits) or more than 63 digits fails before the decimal is built.
    if (precision < 1 || precision > 63) raise(TQERR_VM_NUMERIC_OVERFLOW, "get BCD type", lx.start);
    TqBCDII value;
    std::memset(&value, 0, sizeof value);
    TqBCDIIInit(&value, TQBCDII_TYPE(precision, scale));
    // The lexeme is followed by a delimiter, where the conversion stops.
    try {
      checkBcdFlags(TqBCDIIGetFromStr(&value, lx.start), "compile NUM_BCD");
    } catch (const CExcErr& e) {
      // Any conversion error keeps its code but is re-raised at the literal's start with this
      // message.
      raise(e.code(), "compile NUM_BCD", lx.start);
    }
    int intDigits = precision - scale;
    // Each side of the point packs two digits per byte, rounded up. "12.345" takes 2 + (3+1)/2 +
    // (2+1)/2 = 5 bytes. Any 63 digits split into one odd and one even side, so they give 34
    // bytes.
    size_t n = 2 + static_cast<size_t>(((scale + 1) >> 1) + ((intDigits + 1) >> 1));
    op(kLdcb);
    u32(TQVM_TYPE_BCD);
    u32(static_cast<uint32_t>(n));
    uint8_t type[2];
    tq::storeLE16(type, value.type);
    bytes(type, 2);
    bytes(value.digits, n - 2);
  }

  // ---- forms (the open parenthesis is read)
  void form() {
    Lexeme head = lexer_.next();
    if (head.kind == Lex::kOperator) {
      operatorForm(head);
    } else if (head.kind == Lex::kIdentifier) {
      keywordForm(head);
    } else {
      formError(TQERR_VM_SYNTAX_ERROR, "compile operation");
    }
  }

  void expectClose(const char* message) {
    if (lexer_.next().kind != Lex::kClose) formError(TQERR_VM_SYNTAX_ERROR, message);
  }

  void operatorForm(const Lexeme& head) {
    // + and * take two or more operands, folded left: "(+ 1 2 3)" emits 1 2 ADD 3 ADD.
    if (head.is("+") || head.is("*")) {
      uint8_t opcode = head.is("+") ? kAdd : kMul;
      operand();
      operand();
      op(opcode);
      // The loop stops on the close parenthesis and consumes it, so this form needs no
      // expectClose.
      for (Lexeme lx = lexer_.next(); lx.kind != Lex::kClose; lx = lexer_.next()) {
        operand(lx);
        op(opcode);
      }
      return;
    }
    static const struct {
      const char* text;
      uint8_t opcode;
    } kTwo[] = {{"-", kSub}, {"/", kDiv}, {"&", kBitAnd}, {"=", kEq},  {"!=", kNe},
                {">=", kGe}, {">", kGt},  {"<=", kLe},    {"<", kLt}};
    for (const auto& two : kTwo) {
      if (!head.is(two.text)) continue;
      operand();
      operand();
      op(two.opcode);
      expectClose("compile with 2 args");
      return;
    }
    formError(TQERR_VM_SYNTAX_ERROR, "compile operation");
  }

  Lexeme identifier(const char* message) {
    Lexeme lx = lexer_.next();
    if (lx.kind != Lex::kIdentifier) formError(TQERR_VM_SYNTAX_ERROR, message);
    return lx;
  }

  void keywordForm(const Lexeme& head) {
    // All three operands are required. Both placeholders are landed only after the code they skip
    // is written: JMPFALSE lands on the else part and JMP on the form's end.
    if (head.is("if")) {
      operand();
      size_t toElse = jump(kJmpFalse);
      operand();
      size_t toEnd = jump(kJmp);
      land(toElse);
      operand();
      land(toEnd);
      expectClose("compile operation IF");
    } else if (head.is("or") || head.is("and")) {
      uint8_t opcode = head.is("or") ? kOrJmp : kAndJmp;
      operand();
      platform::AreaVector<size_t> toEnd;
      // Each operand after the first gets a conditional jump to the form's end, then a POP. "(and
      // x)" emits only x, and "(or)" fails on its first operand.
      for (Lexeme lx = lexer_.next(); lx.kind != Lex::kClose; lx = lexer_.next()) {
        toEnd.push_back(jump(opcode));
        op(kPop);
        operand(lx);
      }
      for (size_t at : toEnd) land(at);
    } else if (head.is("set") || head.is("set0")) {
      bool keep = head.is("set");
      const char* message = keep ? "compile operation SET" : "compile operation SET0";
      Lexeme name = identifier(message);
      operand();
      // The value is compiled before SETVAR, which carries the name as its operand; set0 then adds
      // a POP.
      op(kSetVar);
      text(name.start, name.length);
      if (!keep) op(kPop);
      expectClose(message);
    } else if (head.is("seq") || head.is("seq1")) {
      bool one = head.is("seq1");
      // seq1 brackets its operands with SEQBEGIN and SEQEND, which verifyCode requires to pair.
      // Plain seq emits only its operands, so "(seq)" emits nothing.
      if (one) op(kSeqBegin);
      for (Lexeme lx = lexer_.next(); lx.kind != Lex::kClose; lx = lexer_.next()) operand(lx);
      if (one) op(kSeqEnd);
    } else if (head.is("field")) {
      // Both names are read and the close is checked before any code is written.
      Lexeme rec = identifier("compile operation FIELD");
      Lexeme field = identifier("compile operation FIELD");
      expectClose("compile operation FIELD");
      pushVar(rec);
      ldcs(field.start, field.length);
      op(kField);
    } else if (head.is("firm")) {
      Lexeme var = identifier("compile operation FIRM");
      expectClose("compile operation FIRM");
      pushVar(var);
      op(kFirm);
    } else if (head.is("null") || head.is("empty")) {
      bool isNull = head.is("null");
      const char* message = isNull ? "compile operation NULL" : "compile operation EMPTY";
      Lexeme rec = identifier(message);
      // Each further identifier emits its own PUSHVAR, LDCS and opcode on rec. With none, the form
      // emits no code.
      for (Lexeme lx = lexer_.next(); lx.kind != Lex::kClose; lx = lexer_.next()) {
        if (lx.kind != Lex::kIdentifier) formError(TQERR_VM_SYNTAX_ERROR, message);
        pushVar(rec);
        ldcs(lx.start, lx.length);
        op(isNull ? kNull : kEmpty);
      }
    } else if (head.is("check")) {
      Lexeme acl = identifier("compile operation CHECK");
      pushVar(acl);
      for (int i = 0; i < 2; ++i) {
        Lexeme lx = lexer_.next();
        if (lx.kind != Lex::kOpen && lx.kind != Lex::kIdentifier && lx.kind != Lex::kString)
          formError(TQERR_VM_SYNTAX_ERROR, "compile operation CHECK");
        operand(lx);
      }
      expectClose("compile operation CHECK");
      op(kCheck);
    } else if (head.is("substr")) {
      for (int i = 0; i < 3; ++i) {
        Lexeme lx = lexer_.next();
        // The first operand may be a string and the other two an integer literal. A form or an
        // identifier fits in any position.
        bool fits = lx.kind == Lex::kOpen || lx.kind == Lex::kIdentifier ||
                    (i == 0 ? lx.kind == Lex::kString : lx.kind == Lex::kNumInt);
        if (!fits) formError(TQERR_VM_SYNTAX_ERROR, "compile operation STRING expression");
        operand(lx);
      }
      expectClose("compile operation SUBSTR");
      op(kSubstr);
    } else if (head.is("extern")) {
      Lexeme name = identifier("compile operation EXTERN");
      // The name must already be in program_.externs when this form is compiled.
      if (program_.externs.find(platform::AreaString(name.start, name.length)) ==
          program_.externs.end())
        formError(TQERR_VM_SYNTAX_ERROR, "compile operation EXTERN");
      uint32_t count = 0;
      for (Lexeme lx = lexer_.next(); lx.kind != Lex::kClose; lx = lexer_.next()) {
        operand(lx);
        ++count;
      }
      // The arguments come first, then their count as a UINT32 constant and the name as a string
      // constant, just before EXTERN.
      ldcU32(count);
      ldcs(name.start, name.length);
      op(kExtern);
    } else if (head.is("define")) {
      define();
    } else {
      formError(TQERR_VM_SYNTAX_ERROR, "compile operation IDENTIFIER");
    }
  }

  void define() {
    const char* message = "compile operation DEFINE";
    Lexeme name = identifier(message);
    platform::AreaString texts[6];
    texts[0].assign(name.start, name.length);
    for (int i = 1; i < 6; ++i) {
      Lexeme lx = lexer_.next();
      if (lx.kind != Lex::kString) formError(TQERR_VM_SYNTAX_ERROR, message);
      texts[i].assign(lx.start + 1, lx.length - 2);  // as written, no escapes resolved
    }
    // entry holds pointers into texts, so it is valid only within this call.
    DefineEntry entry{texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
                      texts[3].c_str(), texts[4].c_str(), texts[5].c_str()};
    appendDefineEntry(program_.defines, entry);
    const char* at = lexer_.formErrorPosition();
    try {
      loadDefine(program_, entry, message);
    } catch (const CExcErr& e) {
      // A load error keeps its code but is re-raised with the DEFINE message at the form-error
      // position taken before loading.
      raise(e.code(), message, at);
    }
    expectClose(message);
  }

  CVmProgram& program_;
  Lexer lexer_;
};

}  // namespace

void compileSource(CVmProgram& program, const char* source) { Compiler(program, source).program(); }

}  // namespace NS_TqVM
