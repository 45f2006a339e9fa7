/*
 * Interprets a program's byte code against a variable environment. execute resets the program's
 * operand stack, mark stack and argument base. Run::loop then reads one opcode at a time through
 * CodeReader, pushing and popping owned variants on program.stack. marks bracket SEQBEGIN/SEQEND
 * groups, and argBase bounds what an extern function may pop. The value left on top is the run's
 * result.
 */
#include "sysext/vm/executor.h"

#include "sysext/vm/byte_code.h"
#include "sysext/vm/vm_error.h"

namespace NS_TqVM {

namespace {

class Run {
 public:
  Run(CVmProgram& program, TqVMEnvironment& environment)
      : p_(program),
        env_(environment),
        code_(program.code.data(), program.code.data() + program.code.size()) {}

  void loop() {
    while (!code_.atEnd()) {
      // at is the opcode's own byte, kept so that errors point at the instruction rather than at
      // its operands.
      const uint8_t* at = code_.position();
      uint8_t op = code_.opcode();
      switch (op) {
        case kPushVar: {
          uint64_t n;
          const char* name = code_.text(&n);
          const TqVMVariant* value = env_.find(name);
          if (!value) variableNotSet(name);
          p_.push(variantCopy(*value));
          break;
        }
        case kLdc: {
          VariantPtr value(variantNew(TQVM_TYPE_NONE));
          code_.constant(*value);
          p_.push(std::move(value));
          break;
        }
        case kLdcs: {
          uint64_t n;
          const char* text = code_.stringConstant(&n);
          // The STRREF refers to text inside the code, which is why SETVAR copies it before it
          // enters the environment.
          p_.push(variantFromText(TQVM_TYPE_STRREF, text, n));
          break;
        }
        case kLdcb: {
          VariantPtr value(variantNew(TQVM_TYPE_BCD));
          code_.decimal(value->v.bcd);
          p_.push(std::move(value));
          break;
        }
        case kSetVar: {
          uint64_t n;
          const char* name = code_.text(&n);
          // SETVAR leaves its value on the stack; only a copy enters the environment.
          const TqVMVariant& top = this->top();
          // The environment outlives the program: a string constant enters it as an owned
          // copy, so the variable stays valid after the program is freed.
          VariantPtr copy = top.type == TQVM_TYPE_STRREF
                                ? variantFromText(TQVM_TYPE_STRING, top.v.str.text,
                                                  top.v.str.length)
                                : variantCopy(top);
          env_.set(name, std::move(copy));
          break;
        }
        case kAdd:
        case kSub:
        case kMul:
        case kDiv:
        case kBitAnd: {
          // The right operand is popped and the result is written into the left operand in place,
          // so one value remains for the two.
          VariantPtr right = pop();
          applyArithmetic(op, top(), *right);
          break;
        }
        case kEq:
        case kNe:
        case kGe:
        case kGt:
        case kLe:
        case kLt: {
          VariantPtr right = pop();
          VariantPtr left = pop();
          VariantPtr result(variantNew(TQVM_TYPE_UINT32));
          result->v.u32 = applyComparison(op, *left, *right) ? 1 : 0;
          p_.push(std::move(result));
          break;
        }
        case kJmpFalse: {
          VariantPtr value = pop();
          bool truth = truthOf(*value);
          // The target is read even when no jump happens, so the cursor always moves past the
          // operand.
          uint32_t target = code_.target();
          if (!truth) jump(target);
          break;
        }
        case kJmp: jump(code_.target()); break;
        case kOrJmp:
        case kAndJmp: {
          bool truth = truthOf(top());
          uint32_t target = code_.target();
          // The tested value stays on the stack as the expression's value: OR jumps out on the
          // first true value, AND on the first false one.
          if (truth == (op == kOrJmp)) jump(target);
          break;
        }
        case kPop: pop(); break;
        case kExtern: callExtern(at); break;
        case kSeqBegin: p_.marks.push_back(p_.stack.size()); break;
        case kSeqEnd: seqEnd(at); break;
        case kField:
        case kCheck:
        case kEmpty:
        case kFirm:
        case kSubstr:
        case kNull: runBuiltin(op, p_, at, code_.start()); break;
        default: raise(TQERR_VM_ILLEGAL_OPCODE, "execute", at, code_.start());
      }
    }
  }

 private:
  [[noreturn]] void variableNotSet(const char* name) {
    platform::AreaString message("variable '");
    message += name;
    message += "'";
    code_.fail(TQERR_VM_VARIABLE_NOT_SET, message.c_str());
  }

  VariantPtr pop() {
    VariantPtr value = p_.pop();
    if (!value) raise(TQERR_VM_STACK_UNDERFLOW, "pop");
    return value;
  }
  TqVMVariant& top() {
    if (p_.stack.empty()) raise(TQERR_VM_STACK_UNDERFLOW, "get top");
    return *p_.stack.back();
  }

  void jump(uint32_t target) {
    // Code that the compiler writes jumps forward only; a backward jump could loop forever.
    const uint8_t* last = code_.position() - 1;
    // Example: a JMP at offset 9 with its target ends at offset 13, so any target up to 13 is
    // refused, and 23 (the code end) finishes the loop.
    if (code_.start() + target <= last)
      raise(TQERR_VM_ILLEGAL_OPCODE, "get byte code jump", last, code_.start());
    code_.jumpTo(target);
  }

  void seqEnd(const uint8_t* at) {
    if (p_.marks.empty() || p_.stack.size() < p_.marks.back())
      raise(TQERR_VM_FUNCTION_EXEC_ERROR, "Unexpected stack size", at, code_.start());
    uint64_t mark = p_.marks.back();
    // An empty group yields UINT32 1; otherwise only the last value survives, as in (seq1 1 2 3)
    // giving 3.
    if (p_.stack.size() == mark) {
      VariantPtr one(variantNew(TQVM_TYPE_UINT32));
      one->v.u32 = 1;
      p_.push(std::move(one));
    } else {
      VariantPtr kept = pop();
      while (p_.stack.size() > mark) pop();
      p_.push(std::move(kept));
    }
    p_.marks.pop_back();
  }

  void callExtern(const uint8_t* at) {
    VariantPtr name = pop();
    if (name->type != TQVM_TYPE_STRREF)
      raise(TQERR_VM_WRONG_VARIABLE_TYPE, "execute EXTERN", at, code_.start());
    // The stored string length counts the closing NUL, which the key leaves out.
    auto fn = p_.externs.find(platform::AreaString(
        name->v.str.text, name->v.str.length ? name->v.str.length - 1 : 0));
    if (fn == p_.externs.end())
      raise(TQERR_VM_VARIABLE_NOT_SET, "execute EXTERN: function was not defined");
    VariantPtr count = pop();
    uint64_t n = static_cast<uint32_t>(count->v.i32);
    // The arguments are the n values left below the count: with 3 values and n 2, argBase is 1,
    // and a count above the depth clamps to 0.
    p_.argBase = p_.stack.size() >= n ? p_.stack.size() - n : 0;
    if (TqErr rc = fn->second(&p_, &env_))
      raise(rc, "execute EXTERN: error while executing extern function", at, code_.start());
    p_.argBase = 0;
  }

  CVmProgram& p_;
  TqVMEnvironment& env_;
  CodeReader code_;
};

}  // namespace

void execute(CVmProgram& program, TqVMEnvironment& environment, VariantPtr* result) {
  if (program.code.empty()) {
    if (result) result->reset(variantNew(TQVM_TYPE_NONE));
    return;
  }
  // Leftovers of an earlier run, such as a result that was not taken, are freed here.
  program.clearStack();
  program.marks.clear();
  program.argBase = 0;
  Run(program, environment).loop();
  if (result) {
    *result = program.pop();
    if (!*result) raise(TQERR_VM_STACK_UNDERFLOW, "pop");
  }
}

}  // namespace NS_TqVM
