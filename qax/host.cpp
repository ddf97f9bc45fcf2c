/*
 * Gives loaded modules the tables of function pointers they call the host through, and runs one
 * step at a time around a module's main function. The table entries are plain functions; those
 * that need state find the live Host through Host::current(). A step starts in runStep and is
 * meant to finish through endProcedure, which throws EndProcedureSignal back to runStep. There the
 * step's threads, data sets, arenas and pools are given up in a fixed order. Messages meet in
 * Host::log, which keeps them for the step and echoes them when asked.
 */
#include "qax/host.h"

#include <dlfcn.h>

#include <cctype>
#include <cfenv>
#include <cstring>
#include <deque>
#include <iostream>
#include <regex>

#include "qax/bridge/bridge_host.h"
#include "qax/dataset_services.h"
#include "qax/datasets.h"
#include "qax/no_memory.h"
#include "qax/parser/parser_library.h"
#include "qax/parser/step_parser.h"
#include "qax/print_dialect.h"
#include "qax/services/frame/arena_lib.h"
#include "qax/services/frame/nls_lib.h"
#include "qax/services/frame/sort_lib.h"
#include "qax/services/frame/symbol_lib.h"
#include "qax/services/frame/util_file_lib.h"
#include "qax/services/kernel_threads.h"
#include "qax/services/matrix_lib.h"
#include "qax/services/workpool_ext.h"
#include "qax/shown_text.h"
#include "qax/system_options.h"

namespace qax {

namespace {

// The innermost live Host. The constructor sets it and the destructor puts the previous one back,
// so hosts nest like a stack and must be destroyed in the reverse order of their making.
Host* g_current = nullptr;

std::string StringText(void* object) { return Output::stringText(object); }

// A negative or zero count, or a null pointer, gives an empty list, so callers may pass a count of
// 0 with no array.
std::vector<HostArg> Args(int32_t count, const HostArg* args) {
  if (count <= 0 || args == nullptr) return {};
  return std::vector<HostArg>(args, args + count);
}

// Library 30.
int32_t PutMessage(int32_t group, int32_t number, int32_t count, const HostArg* args) {
  Host::current().putMessage(group, number, Args(count, args));
  return 0;
}
int32_t PutStatusMessage(int32_t, int32_t status) {
  // A status is logged as the message of group 1 that has its absolute value as number: -30 and 30
  // both give message 1/30.
  const int32_t number = status < 0 ? -status : status;
  // A reader that failed on BY order has logged this status with the
  // observation it names; the bare status would only repeat it.
  if (status == HostStatusByOrder) {
    for (const LogLine& line : Host::current().stepLog()) {
      if (line.group == 1 && line.number == number && line.level == "ERROR") return 0;
    }
  }
  Host::current().putMessage(1, number, {});
  return 0;
}
void ReportNoMemory(int64_t bytes) {
  Host::current().log("ERROR", 0, 0,
                      "Out of memory: a request for " + std::to_string(bytes) + " bytes could not be met.");
}
void EndProcedure(int32_t code, int32_t) { Host::current().endProcedure(code); }
int32_t SetTermHandler(HostCallback* handler) {
  Host::current().setTermHandler(handler);
  return 0;
}
int32_t LogPrintf(const char* format, int32_t length, int32_t count, const HostArg* args) {
  // The callback lets the format show a string object by its text. Line feeds at the end are
  // dropped afterwards because Host::log ends the line itself; those inside the text stay.
  std::string text = FormatDialect(format, length, count, args, &StringText);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  Host::current().log("", 0, 0, text);
  return 0;
}
int32_t TracePrintf(const char* format, int32_t length, int32_t count, const HostArg* args) {
  std::string text = FormatDialect(format, length, count, args, &StringText);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  Host::current().log("TRACE", 0, 0, text);
  return 0;
}
// The parent pool, the size and the flags are not used: the pools come from the host's own
// Allocators, which counts the ones still live when a step ends.
HostAllocator* PoolCreate(HostAllocator*, int64_t, uint32_t) { return Host::current().memory().createPool(); }
void PoolDestroy(HostAllocator* pool) { Host::current().memory().destroyPool(pool); }
// The old size the caller states is ignored; only the pool, the block and the new size reach the
// allocator.
void* PoolRealloc(HostAllocator* pool, void* block, int64_t, int64_t newSize, uint32_t) {
  return Host::current().memory().reallocate(pool, block, newSize);
}
// The name is counted, not null-terminated. *length gets the full length of the value even when
// the buffer is smaller, so a caller can tell that the text was cut: "65536" with capacity 3
// copies "655" and reports 5. No terminator is written. An option that is not set gives length 0
// and still returns 0.
int32_t GetSettingText(const char* name, int32_t nameLength, char* buffer, int32_t capacity, int32_t* length) {
  const std::string value = Host::current().option(std::string(name, static_cast<size_t>(nameLength)));
  *length = static_cast<int32_t>(value.size());
  std::memcpy(buffer, value.data(), std::min<size_t>(value.size(), static_cast<size_t>(std::max(capacity, 0))));
  return 0;
}
int32_t GetOptionNumber(const char* name, int32_t nameLength, double* value) {
  std::string key(name, static_cast<size_t>(nameLength));
  const std::string text = Host::current().option(key);
  for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // THREADS holds a word rather than a number, so it is turned into 0 or 1 here, before std::stod
  // could reject it.
  if (key == "THREADS") {
    *value = (text == "NOTHREADS" || text == "0" || text == "NO") ? 0 : 1;
    return 0;
  }
  // std::stod throws on text that does not start with a number, such as the empty text of an
  // option that is unset, and on one out of range; both come back as HostStatusNotFound with
  // *value untouched.
  try {
    *value = std::stod(text);
  } catch (...) {
    return HostStatusNotFound;
  }
  return 0;
}
void RaiseFpError(int32_t kind) {
  const char* what = kind == HostFpOverflow ? "overflow" : kind == HostFpDivideByZero ? "division by zero"
                                                                                     : "invalid operation";
  HostArg arg{};
  arg.kind = HostArgText;
  arg.text = what;
  arg.length = static_cast<int32_t>(std::strlen(what));
  Host::current().putMessage(1, 30, {arg});
  // The sticky exception flags are cleared before the step ends, so that the same exception is not
  // seen again by code that tests them later. The call after this one throws, so this function
  // does not return to the module.
  std::feclearexcept(FE_ALL_EXCEPT);
  Host::current().endProcedure(RcOutputFailure);
}

// What the host was doing, for the ERROR of an allocation that failed.
constexpr char kWritingLog[] = "writing a message to the log";
constexpr char kMakingPool[] = "making a memory pool";
constexpr char kMakingText[] = "making a text for the output";
constexpr char kMakingCallback[] = "registering a callback";
constexpr char kMakingOutput[] = "making an output object";

// Wraps a service in NoMemoryGuard together with the words for the error text. The words are named
// arrays because a string literal cannot be a template argument.
template <auto F>
constexpr auto LogGuard = &NoMemoryGuard<kWritingLog, F>::call;
template <auto F>
constexpr auto PoolGuard = &NoMemoryGuard<kMakingPool, F>::call;

// The entries are matched to the vector's members by position, so their order must follow the
// declaration of HostProcLibVector.
const HostProcLibVector kProcLib = {
    LogGuard<&PutMessage>,   LogGuard<&PutStatusMessage>, LogGuard<&ReportNoMemory>,  &EndProcedure,
    &SetTermHandler,         LogGuard<&LogPrintf>,        PoolGuard<&PoolCreate>,     &PoolDestroy,
    PoolGuard<&PoolRealloc>, &GetSettingText,             &GetOptionNumber,           &RaiseFpError,
    LogGuard<&TracePrintf>,
};

// Library 0.
int32_t MakeCallback(void* function, HostCallback** entry, HostTask* task, void* moduleHandle) {
  // The entry made here is counted in the host. It must be given back through FreeCallback, or
  // handed over as the term handler, or runStep warns about it at the end of the step.
  if (function == nullptr || entry == nullptr) return HostStatusFailure;
  auto* cb = new HostCallback{function, moduleHandle, task, HostCallbackMagic, 0};
  *entry = cb;
  Host::current().countCallback(1);
  return 0;
}
int32_t LoadModule(void** handle, const char* name, int32_t, int32_t, int32_t, int32_t) {
  return Host::current().loadModule(name != nullptr ? name : "", handle);
}
// A null handle gives a null entry and HostStatusNotFound, the same answer as a module that does
// not export the symbol.
int32_t ModuleEntry(void* handle, void** entry) {
  *entry = handle != nullptr ? dlsym(handle, "qaxhovel_entry") : nullptr;
  return *entry != nullptr ? 0 : HostStatusNotFound;
}
// Hands out the catalog's own text, with no arguments put in and no copy made, so the caller must
// not change or free it.
int32_t GetMessageText(int32_t group, int32_t number, const char** text, int32_t* length) {
  const CatalogEntry* e = Host::current().catalog().find(group, number);
  if (e == nullptr) return HostStatusNotFound;
  *text = e->text;
  *length = static_cast<int32_t>(std::strlen(e->text));
  return 0;
}
int32_t PoolCreateIn(HostAllocator** pool, HostAllocator*, int64_t, uint32_t, HostTask*) {
  *pool = Host::current().memory().createPool();
  return *pool != nullptr ? 0 : HostStatusFailure;
}
// Works in place and byte by byte, so the length never changes; the cast to unsigned char is
// needed because std::toupper is undefined for negative values.
void NlsUpcase(char* buffer, int32_t length) {
  for (int32_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer[i])));
}
HostTask* TaskHandle(HostTask* task) { return task; }
HostTask* CurrentTask() { return Host::current().root()->mainTask; }

const HostKernelLibVector kKernelLib = {&NoMemoryGuard<kMakingCallback, &MakeCallback>::call, &LoadModule, &ModuleEntry, &GetMessageText,
                                        &PoolCreateIn, &NlsUpcase,  &TaskHandle,  &CurrentTask};

// Library 1.
void FreeCallback(HostCallback* entry) {
  // Null, or an entry whose magic is not the live value, is ignored and not counted. The count
  // must fall once for each entry freed, since runStep compares it with the count at the start of
  // the step.
  if (entry == nullptr || entry->magic != HostCallbackMagic) return;
  entry->magic = 0;
  delete entry;
  Host::current().countCallback(-1);
}
int32_t CompareText(const char* a, const char* b, int32_t length) { return std::memcmp(a, b, static_cast<size_t>(length)); }
const HostRuntimeLibVector kRuntimeLib = {&FreeCallback, &CompareText};

// Library 197.
int32_t DiagPrintf(const char* format, int32_t length, int32_t count, const HostArg* args) {
  Host::current().log("DIAG", 0, 0, FormatDialect(format, length, count, args, &StringText));
  return 0;
}
const HostDiagLibVector kDiagLib = {LogGuard<&DiagPrintf>};

// Library 320.
void* StrFromText(const char* text, int32_t length) {
  // Null text or a length of 0 or less still makes a string object, an empty one. Trailing blanks
  // are dropped, as text from a blank-padded field carries them: "AGE   " becomes "AGE".
  std::string t = text != nullptr && length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return Host::current().output().makeString(std::move(t));
}
void* StrFromMsg(int32_t group, int32_t number, int32_t count, const HostArg* args) {
  Host& host = Host::current();
  // Group 0 stands for group 624, the same rule as in Host::putMessage; both must agree for a
  // message to be found either way.
  if (group == 0) group = 624;
  const CatalogEntry* e = host.catalog().find(group, number);
  std::string text;
  if (e == nullptr) {
    host.log("ERROR", group, number,
             "Internal: message " + std::to_string(group) + "/" + std::to_string(number) + " is not in the catalog.");
    text = "????";
  } else {
    host.catalog().render(*e, Args(count, args), &StringText, &text);
  }
  return host.output().makeString(std::move(text), group, number);
}
void* StrFromMsgRef(int32_t group, int32_t number) { return StrFromMsg(group, number, 0, nullptr); }
void* StrPrintf(const char* format, int32_t length, int32_t count, const HostArg* args) {
  return Host::current().output().makeString(FormatDialect(format, length, count, args, &StringText));
}
// The pointer leads into the string object itself, so it holds only while that object lives and
// its text is unchanged. The length is the one to use, as the text may hold null bytes.
int32_t StrText(void* object, const char** text, int32_t* length) {
  const StringObject* s = Output::asString(object);
  if (s == nullptr) return HostStatusFailure;
  *text = s->text.data();
  *length = static_cast<int32_t>(s->text.size());
  return 0;
}
template <auto F>
constexpr auto TextGuard = &NoMemoryGuard<kMakingText, F>::call;
const HostStringLibVector kStringLib = {TextGuard<&StrFromText>, TextGuard<&StrFromMsgRef>, TextGuard<&StrFromMsg>,
                                        TextGuard<&StrPrintf>, &StrText};

// Library 326.
int32_t ObjCreateRoot(void** root, int32_t) { return Host::current().output().createRoot(root); }
int32_t ObjRelease(void* object) { return Host::current().output().release(object); }
const HostObjectLibVector kObjectLib = {&NoMemoryGuard<kMakingOutput, &ObjCreateRoot>::call,
                                        &NoMemoryGuard<kMakingOutput, &ObjRelease>::call};

// Word 82.
void* LoadExtension(const char* name, int32_t length) {
  // A null name or a negative length becomes the empty name, which matches no extension and so
  // gives null.
  const std::string wanted(name != nullptr ? name : "", name != nullptr ? static_cast<size_t>(std::max(length, 0)) : 0);
  if (wanted == "zqepdl") return const_cast<void*>(QaxWorkPoolExtension());
  if (wanted == "zqewait") return const_cast<void*>(QaxWaitServices());
  using qax::kernel::Fault;
  // The tree, map and formatter extensions can be made to fail by a fault switch; the module then
  // gets null, just as for an unknown name.
  if (wanted == "zqeavl") {
    return qax::kernel::ShouldFail(Fault::LoadTree) ? nullptr : const_cast<HostTreeExtension*>(qax::kernel::TreeExtension());
  }
  if (wanted == "zqeaa") {
    return qax::kernel::ShouldFail(Fault::LoadMap) ? nullptr : const_cast<HostMapExtension*>(qax::kernel::MapExtension());
  }
  if (wanted == "zqefmt") {
    return qax::kernel::ShouldFail(Fault::LoadFormatter) ? nullptr
                                                         : const_cast<HostFormatExtension*>(qax::kernel::FormatExtension());
  }
  return nullptr;
}
int32_t GetConfigValue(const char* key, int32_t keyLength, char* buffer, int32_t capacity, int32_t* length) {
  const std::string k(key, static_cast<size_t>(keyLength));
  if (qax::kernel::ShouldFail(qax::kernel::Fault::ConfigValue)) return HostStatusNotFound;
  // One key has a value; for any other key the empty text leads to HostStatusNotFound. As in
  // GetSettingText, *length is the full length and the copy may be cut.
  const std::string value = k == "ZQNLS.WOB_SESSION_CEI" ? "latin1" : "";
  if (value.empty()) return HostStatusNotFound;
  *length = static_cast<int32_t>(value.size());
  std::memcpy(buffer, value.data(), std::min<size_t>(value.size(), static_cast<size_t>(std::max(capacity, 0))));
  return 0;
}
HostKernelServices MakeKernelServices() {
  HostKernelServices services{};
  services.LoadExtension = &LoadExtension;
  services.GetConfigValue = &GetConfigValue;
  qax::kernel::BindKernelServices(&services);
  return services;
}
// Filled during static initialization and shared by every Host; buildRoot only takes its address.
// It is not const, unlike the library vectors.
HostKernelServices kKernelServices = MakeKernelServices();

}  // namespace

// A service called with no live Host has nowhere to log or to return an error, so the process
// stops here.
Host& Host::current() {
  if (g_current == nullptr) {
    std::cerr << "internal error: a host service was called with no host\n";
    std::abort();
  }
  return *g_current;
}

Host::Host() : memory_(std::make_unique<Allocators>()) {
  previous_ = g_current;
  // Set before buildRoot, so that anything called while the tables are filled can already use
  // Host::current().
  g_current = this;
  options_["THREADS"] = "THREADS";
  options_["CPUCOUNT"] = std::to_string(DefaultCpuCount());
  // The memory budget in units of 256 bytes: 16 MiB.
  options_["MEMBUDGET"] = "65536";
  options_["VALIDVARNAME"] = "V7";
  options_["DEBUG"] = "";
  buildRoot();
}

Host::~Host() {
  for (auto& [name, handle] : modules_) {
    // loadModule records a failed load as a null handle, and dlclose must not be given one.
    if (handle != nullptr) dlclose(handle);
  }
  g_current = previous_;
}

void Host::buildRoot() {
  // Slots that are not filled below stay null. root_ keeps the address of this array, so later
  // changes may replace an element but must not resize the vector.
  libraries_.assign(HostLibraryCount, nullptr);
  used_.assign(HostLibraryCount, 0);
  libraries_[HostProcLib] = const_cast<HostProcLibVector*>(&kProcLib);
  libraries_[HostKernelLib] = const_cast<HostKernelLibVector*>(&kKernelLib);
  libraries_[HostRuntimeLib] = const_cast<HostRuntimeLibVector*>(&kRuntimeLib);
  libraries_[HostDiagLib] = const_cast<HostDiagLibVector*>(&kDiagLib);
  libraries_[HostStringLib] = const_cast<HostStringLibVector*>(&kStringLib);
  libraries_[HostObjectLib] = const_cast<HostObjectLibVector*>(&kObjectLib);
  libraries_[HostMatrixLib] = const_cast<HostMatrixLibVector*>(QaxMatrixLibVector());
  libraries_[HostDataSetLib] = const_cast<HostDataSetLibVector*>(QaxDataSetLibVector());
  libraries_[HostUtilFileLib] = const_cast<HostUtilFileLibVector*>(QaxUtilFileLib());
  libraries_[HostSymbolLib] = const_cast<HostSymbolLibVector*>(QaxSymbolLib());
  libraries_[HostArenaLib] = const_cast<HostArenaLibVector*>(QaxArenaLib());
  libraries_[HostNlsLib] = const_cast<HostNlsLibVector*>(QaxNlsLib());
  libraries_[HostSortLib] = const_cast<HostSortLibVector*>(QaxSortLib());
  libraries_[HostParserLib] = const_cast<HostParserLibVector*>(&parser::HostParserLibrary());
  for (int i = 0; i < 256; ++i) upcase_[i] = static_cast<uint8_t>(std::toupper(i));
  mainTask_.firstWord = &mainTask_;
  mainTask_.procInstance = &procInstance_;
  // The root block and the task hold addresses of this object's own members, so a Host must stay
  // at one address for as long as modules use it.
  root_.libraries = libraries_.data();
  root_.usedLibraries = used_.data();
  root_.mainTask = &mainTask_;
  root_.secondAllocator = memory_->second();
  root_.upcaseTable = upcase_;
  root_.nlsState = nullptr;
  root_.mainAllocator = memory_->main();
  root_.currentTaskCell = &currentTaskCell_;
  root_.kernel = &kKernelServices;
}

void Host::setOption(const std::string& name, const std::string& value) {
  std::string key = name;
  for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string v = value;
  if (key == "CPUCOUNT") {
    // A count the machine can use: 1 to 1024. The values a user gives are
    // checked before they come here (CheckSystemOption); this keeps any
    // other caller's value in range.
    long n = 1;
    try {
      // Text that is no number, or that does not fit in a long, throws and counts as 1, while a
      // number that is merely too large is cut to kMostCpuCount. So "0" gives 1, "abc" gives 1 and
      // "8" stays 8.
      n = std::stol(value);
    } catch (...) {
      n = 1;
    }
    v = std::to_string(std::clamp(n, 1L, static_cast<long>(kMostCpuCount)));
  }
  options_[key] = v;
}

// The name is upper-cased as in setOption. An unknown option and one set to empty text, such as
// DEBUG at the start, look the same to the caller.
std::string Host::option(const std::string& name) const {
  std::string key = name;
  for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = options_.find(key);
  return it == options_.end() ? std::string() : it->second;
}

// Unlike option names, symbol names are stored and looked up exactly as given, case included.
void Host::setSymbol(const std::string& name, double value) { symbols_[name] = value; }

bool Host::symbol(const std::string& name, double* value) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return false;
  *value = it->second;
  return true;
}

void Host::log(const std::string& level, int32_t group, int32_t number, const std::string& text) {
  // The line is kept even when nothing is echoed, and with its text as given: PutStatusMessage
  // searches these lines, and the escaping below is for the terminal only.
  stepLog_.push_back({level, group, number, text});
  if (!echo_) return;
  // Shown as the listing shows text: a terminal acts on no byte of it. A
  // message is one line: a line feed in it (from a path, a value or the
  // program) is escaped too; only a text of the module's log keeps its
  // line breaks.
  if (level.empty()) {
    std::cerr << VisibleLogText(text) << '\n';
  } else {
    std::cerr << level << ": " << VisibleText(text, true) << '\n';
  }
}

namespace {
// Longer text arguments of a log message are cut (see ShownText). The
// bound leaves whole the host's own texts that name a file by its path.
constexpr size_t kLongestLogArgument = 1024;
}  // namespace

void Host::putMessage(int32_t group, int32_t number, const std::vector<HostArg>& args) {
  if (group == 0) group = 624;
  const CatalogEntry* e = catalog_.find(group, number);
  if (e == nullptr) {
    // Never dropped: an unknown message is itself an error of the host.
    log("ERROR", group, number,
        "Internal: message " + std::to_string(group) + "/" + std::to_string(number) +
            " is not in the catalog (" + std::to_string(args.size()) + " argument(s)).");
    return;
  }
  // A text argument of the log is cut and its odd bytes shown as bytes,
  // so that a name of 100,000 characters does not flood the log.
  std::vector<HostArg> shown = args;
  // A deque, because push_back leaves its earlier strings where they are. In a vector, growth
  // would move them, and the pointers already put into `shown` could point to freed memory.
  std::deque<std::string> texts;
  for (HostArg& a : shown) {
    if (a.kind != HostArgText || a.text == nullptr || a.length <= 0) continue;
    const std::string_view raw(a.text, static_cast<size_t>(a.length));
    // Text that is short enough and would be shown unchanged keeps its original pointer, so the
    // usual argument needs no stored copy. Empty and null texts were passed over above.
    if (raw.size() <= kLongestLogArgument && ShownText(raw, kLongestLogArgument) == raw) continue;
    texts.push_back(ShownText(raw, kLongestLogArgument));
    a.text = texts.back().c_str();
    a.length = static_cast<int32_t>(texts.back().size());
  }
  std::string text;
  // When the arguments do not fit the message, whatever was rendered is still logged, with a note
  // added, rather than lost.
  if (!catalog_.render(*e, shown, &StringText, &text)) {
    text += " [internal: the arguments do not match message " + std::to_string(group) + "/" +
            std::to_string(number) + "]";
  }
  if ((e->level == Level::Error || e->level == Level::Warning) && group != 129) {
    // A message the module gives while the parser reads a statement is
    // about that statement: it is named, with the line and column of the
    // token the parser is at.
    if (const parser::StepParser* p = parser::StepParser::running()) {
      // running() is null when no statement is being read, so messages given during computation
      // get no position. The notes below use `args`, not `shown`, because they look names up and
      // need them uncut.
      const std::string where = p->position();
      if (!where.empty()) text = where + ": " + text;
      // A character variable used as a continuous one: where its text is.
      if (group == 174 && number == 8 && !args.empty() && args[0].kind == HostArgText && args[0].text != nullptr) {
        text += p->textValueNote(std::string(args[0].text, static_cast<size_t>(std::max(args[0].length, 0))));
      }
      // A name of an effect that is no variable but begins a statement: a
      // semicolon may be missing before it.
      if (group == 174 && (number == 6 || number == 34) && !args.empty() && args[0].kind == HostArgText &&
          args[0].text != nullptr) {
        const std::string note =
            p->missingSemicolonNote(std::string(args[0].text, static_cast<size_t>(std::max(args[0].length, 0))));
        if (!note.empty()) text += " " + note;
      }
    }
  }
  // A Text entry of the catalog is logged as a NOTE; an empty level is kept for the module's own
  // log text, which is printed without a prefix.
  log(e->level == Level::Text ? "NOTE" : LevelName(e->level), group, number, text);
}

// The arguments only point into `texts`, which outlives the call to putMessage, so no text is
// copied here.
void Host::putTextMessage(int32_t group, int32_t number, const std::vector<std::string>& texts) {
  std::vector<HostArg> args;
  for (const std::string& t : texts) {
    HostArg a{};
    a.kind = HostArgText;
    a.text = t.c_str();
    a.length = static_cast<int32_t>(t.size());
    args.push_back(a);
  }
  putMessage(group, number, args);
}

void Host::endProcedure(int32_t code) {
  // No pool thread may still run over the step's memory; the handler runs
  // while the module's frames are still alive. A step that ends with an
  // error may leave kernel threads in the middle of their work; one that
  // succeeds has stopped its own.
  qax::workpool::ShutdownAll();
  // StopAll runs whatever the code is; only the warning depends on it.
  if (const int32_t stopped = qax::kernel::StopAll(); stopped > 0 && code <= RcWarning) {
    log("WARNING", 0, 0, "Internal: the step left " + std::to_string(stopped) + " kernel threads running.");
  }
  runTermHandler();
  // Never returns: the exception unwinds the module's frames up to runStep, which takes the return
  // code from it.
  throw EndProcedureSignal{code};
}

void Host::runTermHandler() {
  // The member is emptied before the call, so that a handler which itself ends the procedure does
  // not get called a second time through endProcedure.
  HostCallback* handler = termHandler_;
  termHandler_ = nullptr;
  if (handler == nullptr || handler->magic != HostCallbackMagic) return;
  reinterpret_cast<void (*)()>(handler->function)();
  // The host took the entry over when it was registered.
  handler->magic = 0;
  delete handler;
  --liveCallbacks_;
}

void Host::outOfMemory(const std::string& what) {
  // Outside a step nothing would catch EndProcedureSignal, so the failure goes to the caller as an
  // ordinary std::bad_alloc.
  if (!inStep_) throw std::bad_alloc();
  // A worker thread cannot end the step, since its exception would not reach runStep's frame. It
  // leaves its words and returns; runStep reports them later. Several workers may fail at once,
  // hence the lock, and the first one's words are kept.
  if (std::this_thread::get_id() != stepThread_) {
    std::lock_guard<std::mutex> hold(workerNoMemoryLock_);
    if (workerNoMemory_.empty()) workerNoMemory_ = what;
    return;
  }
  try {
    log("ERROR", 0, 0, OutOfMemoryText(what));
  } catch (const std::exception&) {
    // Not even the message fits: the return code still says why.
  }
  endProcedure(RcNoMemory);
}

int32_t Host::runStep(void (*mainFunction)()) {
  // Entries that were live before this step are not held against it; only the growth of the count
  // is reported at the end.
  const int32_t callbacksBefore = liveCallbacks_;
  output_.clearEvents();
  procInstance_ = HostProcInstance{};
  termHandler_ = nullptr;
  std::feclearexcept(FE_ALL_EXCEPT);
  inStep_ = true;
  stepThread_ = std::this_thread::get_id();
  workerNoMemory_.clear();
  int32_t code;
  // Memory that ran out where no service caught it: the step's last resort.
  // The ERROR is logged once the step's memory is released.
  bool unguardedNoMemory = false;
  try {
    mainFunction();
    // The main function must end through HostEndProcedure.
    log("ERROR", 0, 0, "Internal: the procedure returned without ending the step.");
    procInstance_.procedureContext = nullptr;
    code = RcOutputFailure;
  } catch (const EndProcedureSignal& end) {
    code = end.code;
  } catch (const std::bad_alloc&) {
    // Only a flag is set here, because logging needs memory that the step still holds.
    // std::length_error is treated alike: the containers throw it for a size beyond their maximum.
    unguardedNoMemory = true;
  } catch (const std::length_error&) {
    unguardedNoMemory = true;
  }
  if (unguardedNoMemory) {
    // This way out did not pass through endProcedure, so the threads are stopped here, before
    // anything they may use is released.
    code = RcNoMemory;
    qax::workpool::ShutdownAll();
    qax::kernel::StopAll();
    procInstance_.procedureContext = nullptr;
  }
  // From here on outOfMemory throws std::bad_alloc instead of ending the step, as the try block
  // that catches EndProcedureSignal is behind us.
  inStep_ = false;
  {
    std::lock_guard<std::mutex> hold(workerNoMemoryLock_);
    if (!workerNoMemory_.empty()) {
      // Memory that ran out on a worker overrides the code the step ended with, even success. If
      // the code already says so, its error is not logged twice.
      if (code != RcNoMemory) log("ERROR", 0, 0, OutOfMemoryText(workerNoMemory_));
      code = RcNoMemory;
      workerNoMemory_.clear();
    }
  }
  // A handler still set here was never run, because the step did not end through endProcedure. It
  // is freed without being called, and counted off so that the check below does not report it.
  if (termHandler_ != nullptr) {
    delete termHandler_;
    termHandler_ = nullptr;
    --liveCallbacks_;
  }
  if (liveCallbacks_ > callbacksBefore) {
    // Every callback entry a step makes is the step's to free.
    log("WARNING", 0, 0,
        "Internal: the step left " + std::to_string(liveCallbacks_ - callbacksBefore) +
            " host callback entries unreleased.");
  }
  qax::workpool::ReleaseAll();
  if (const int32_t stopped = qax::kernel::StopAll(); stopped > 0) {
    log("WARNING", 0, 0, "Internal: the step left " + std::to_string(stopped) + " kernel threads running.");
  }
  // A data set that could not be written fails the step, however the
  // module ended it.
  code = CloseStepOutputs(code);
  qax::arena::ReleaseAll();
  qax::utilfile::ReleaseAll();
  // The pool counts are read before releaseStep, which frees what they count. Its result includes
  // the blocks inside pools, so those are subtracted: 12 blocks released, 9 of them in pools,
  // leaves 3 made outside any pool.
  poolsLeftByLastStep_ = memory_->livePools();
  const int64_t poolBlocks = memory_->livePoolBlocks();
  blocksLeftByLastStep_ = memory_->releaseStep() - poolBlocks;
  ReleaseStepDataSets();
  output_.endStep();
  // The BY statement belongs to one step and must not carry over to the next.
  by_ = ByRequest{};
  if (unguardedNoMemory) log("ERROR", 0, 0, OutOfMemoryText("running the step"));
  return code;
}

// Returns a writable copy of a library's table, so that single routines can be replaced; the
// original tables are const and shared by all hosts. `bytes` must be the size of the whole vector:
// with 8-byte pointers, 104 bytes are 13 slots. The first call for a library makes the copy,
// remembers the original and puts the copy into the library array; later calls return the same
// copy.
void** Host::gatedSlots(int32_t library, size_t bytes) {
  auto found = gated_.find(library);
  if (found == gated_.end()) {
    void* current = libraries_[static_cast<size_t>(library)];
    std::vector<void*> copy(bytes / sizeof(void*));
    std::memcpy(copy.data(), current, bytes);
    ungated_[library] = current;
    found = gated_.emplace(library, std::move(copy)).first;
    libraries_[static_cast<size_t>(library)] = found->second.data();
  } else if (libraries_[static_cast<size_t>(library)] != found->second.data()) {
    // The library was replaced since its first gate: the gates go in front
    // of the replacement.
    std::memcpy(found->second.data(), libraries_[static_cast<size_t>(library)], bytes);
    libraries_[static_cast<size_t>(library)] = found->second.data();
  }
  return found->second.data();
}

void Host::clearRoutineFailures() {
  // The original tables go back into the library array before the copies are freed, as the array
  // still points into those copies.
  for (const auto& [library, vector] : ungated_) libraries_[static_cast<size_t>(library)] = vector;
  ungated_.clear();
  gated_.clear();
  failures_.failRoutine.clear();
}

int32_t Host::loadModule(const std::string& name, void** handle) {
  *handle = nullptr;
  static const std::regex kName("[a-z0-9_]{1,32}");
  // The name becomes part of a file path, so only lower-case letters, digits and underscores pass;
  // a slash or a dot is refused, and so is an empty name or one longer than 32 characters.
  if (!std::regex_match(name, kName)) {
    log("ERROR", 0, 0, "The module name '" + name + "' is not a valid module name.");
    return HostStatusRefused;
  }
  if (failures_.failLoadModule) return HostStatusFailure;
  auto found = modules_.find(name);
  if (found != modules_.end()) {
    *handle = found->second;
    // Failed loads are remembered as null: a second request returns HostStatusFailure at once,
    // without trying the file or logging the error again.
    return *handle != nullptr ? 0 : HostStatusFailure;
  }
  const std::string path = moduleFolder_ + "/lib" + name + ".so";
  // RTLD_NOW makes a missing symbol fail here, where it can be logged, and not in the middle of a
  // step. RTLD_LOCAL keeps one module's symbols from being used to resolve another's.
  int flags = RTLD_NOW | RTLD_LOCAL;
#ifdef TALVORN_SANITIZED
  // Unloaded modules leave the leak report without the frames that made
  // the blocks: under the sanitizers a module stays until the process ends.
  flags |= RTLD_NODELETE;
#endif
  void* h = dlopen(path.c_str(), flags);
  if (h == nullptr) {
    log("ERROR", 0, 0, "The module " + name + " could not be loaded from " + path + ": " + dlerror());
    modules_[name] = nullptr;
    return HostStatusNotFound;
  }
  // The attach function is optional. It is called once per loaded module, before the caller gets
  // the handle, because later requests are answered from modules_.
  if (auto attach = reinterpret_cast<BridgeAttachFunction>(dlsym(h, "qaxhovel_attach"))) attach(BridgeHostView());
  modules_[name] = h;
  *handle = h;
  return 0;
}

}  // namespace qax
