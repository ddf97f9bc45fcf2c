// The host's service vectors as the module sees them.
//
// Each library is a record of typed function pointers; the order of the
// members is the slot order. A library's vector sits at its library number
// in word 0 of the host root. New slots are added at the end of a vector.
#pragma once

#include "host/dataset_abi.h"
#include "host/host_root.h"

// Library 30: messages, log, pools, options, the end of the procedure.
struct HostProcLibVector {
  // Issues catalog message (group, number) with its arguments. Group 0 is 624.
  int32_t (*PutMessage)(int32_t group, int32_t number, int32_t argCount, const HostArg* args);
  // Issues the message that belongs to a host status word.
  int32_t (*PutStatusMessage)(int32_t group, int32_t status);
  void (*ReportNoMemory)(int64_t bytes);
  // Ends the step with `code`. Never returns.
  void (*EndProcedure)(int32_t code, int32_t flags);
  // Registers the callback that the host runs when it abandons the step.
  int32_t (*SetTermHandler)(HostCallback* handler);
  // Writes a line in the host's print dialect: %d %i %s, %*s as (length,
  // text), %n a new line, %% a percent sign.
  int32_t (*LogPrintf)(const char* format, int32_t formatLength, int32_t argCount, const HostArg* args);
  // Work pools: an allocator whose blocks are freed all at once.
  HostAllocator* (*PoolCreate)(HostAllocator* parent, int64_t blockSize, uint32_t flags);
  void (*PoolDestroy)(HostAllocator* pool);
  void* (*PoolRealloc)(HostAllocator* pool, void* block, int64_t oldSize, int64_t newSize, uint32_t flags);
  // Text of a host setting such as DEBUG; *length receives its length.
  int32_t (*GetSettingText)(const char* name, int32_t nameLength, char* buffer, int32_t capacity, int32_t* length);
  // Numeric system option such as THREADS or CPUCOUNT.
  int32_t (*GetOptionNumber)(const char* name, int32_t nameLength, double* value);
  // Reports a floating-point error (HostFpErrorKind) and ends the step with 1012.
  void (*RaiseFpError)(int32_t kind);
  // Writes a line to the host's trace (DEBUG output).
  int32_t (*TracePrintf)(const char* format, int32_t formatLength, int32_t argCount, const HostArg* args);
};

// Library 0: callbacks, module loading, message texts, tasks.
struct HostKernelLibVector {
  int32_t (*MakeCallback)(void* function, HostCallback** entry, HostTask* task, void* moduleHandle);
  // Loads a module of the host's module folder by name.
  int32_t (*LoadModule)(void** handle, const char* name, int32_t a, int32_t b, int32_t c, int32_t d);
  // The entry function of a loaded module.
  int32_t (*ModuleEntry)(void* handle, void** entry);
  // Text of catalog message (group, number), unformatted.
  int32_t (*GetMessageText)(int32_t group, int32_t number, const char** text, int32_t* length);
  int32_t (*PoolCreateIn)(HostAllocator** pool, HostAllocator* parent, int64_t blockSize, uint32_t flags,
                          HostTask* task);
  void (*NlsUpcase)(char* buffer, int32_t length);
  HostTask* (*TaskHandle)(HostTask* task);
  // The task of the calling thread.
  HostTask* (*CurrentTask)();
};

// Library 1: callback release and text comparison.
struct HostRuntimeLibVector {
  void (*FreeCallback)(HostCallback* entry);
  int32_t (*CompareText)(const char* a, const char* b, int32_t length);
};

// Library 197: internal diagnostics.
struct HostDiagLibVector {
  int32_t (*DiagPrintf)(const char* format, int32_t formatLength, int32_t argCount, const HostArg* args);
};

// Library 320: string objects. They live until the step ends.
struct HostStringLibVector {
  void* (*StrFromText)(const char* text, int32_t length);
  void* (*StrFromMsgRef)(int32_t group, int32_t number);
  void* (*StrFromMsg)(int32_t group, int32_t number, int32_t argCount, const HostArg* args);
  void* (*StrPrintf)(const char* format, int32_t formatLength, int32_t argCount, const HostArg* args);
  // The text of a string object (host-side helper for the module's own use).
  int32_t (*StrText)(void* string, const char** text, int32_t* length);
};

// Library 326: the root output object.
struct HostObjectLibVector {
  int32_t (*ObjCreateRoot)(void** root, int32_t flags);
  int32_t (*ObjRelease)(void* object);
};

// Library 203: data sets and their BY-group readers.
struct HostDataSetLibVector {
  // 'F' before the first group, 'B' start of the current group, 'b' back to it.
  int32_t (*DsPosition)(void* reader, int32_t where);
  // 1 a group follows, 0 no more groups, negative a read or order error.
  int32_t (*DsNextGroup)(void* reader);
  // Positions `other` on the reader's current BY group; negative when absent.
  int32_t (*DsMatchGroup)(void* reader, void* other);
  // Prepares BY matching of `other` to the reader; negative when `other`
  // lacks a BY variable.
  int32_t (*DsMatchSetup)(void* reader, void* other);
  // Facts of a data set: 2 the observation count (int64), 12 its name
  // (char[64], NUL-terminated), 22 the 1-based number of the observation
  // read last (int64, 0 before the first), 95 the variable count (int32).
  // An output writer stands for the data set it writes.
  int32_t (*DsInfo)(void* dataSet, int32_t code, void* out);
  int32_t (*DsVarCount)(void* dataSet, int32_t* count);
  // Opens a data set, or reopens a closed output, for reading.
  int32_t (*DsOpenRead)(void* dataSet);
  // A handle for a temporary data set of the WORK library.
  void* (*DsMakeHandle)(const HostDataSetNameRecord* name);
  // Starts an output data set; flags 32 asks for a data set the user keeps.
  // A null handle asks the host for a data set of its own naming.
  int32_t (*DsCreateOut)(void* handle, int32_t variableCount, int32_t flags, void** writer);
  // Copies variable definitions (all when numbers is null); their values
  // come from the source's current observation at each write.
  int32_t (*DsCopyVars)(void* writer, void* source, const int32_t* numbers, int32_t count, int32_t flags);
  void (*VarDescInit)(HostVariableDescriptor* descriptor, int32_t type, int32_t length, const char* name,
                      int32_t nameLength, const char* label, int32_t labelLength);
  // Adds a new variable whose value is read from `cell` at each write (a
  // double, or `length` bytes of text).
  int32_t (*DsAddVar)(void* writer, const HostVariableDescriptor* descriptor, int32_t flags, void* cell);
  int32_t (*DsEndDefine)(void* writer);
  // Writes one observation.
  int32_t (*DsPutObs)(void* writer);
  int32_t (*DsCloseOut)(void* writer, uint32_t flags);
  // Bindings of variables to slots of a row buffer.
  int32_t (*DsBindInit)(void* dataSet, int32_t count, void** binding);
  int32_t (*DsBindVar)(void* binding, int32_t variable, int32_t offset, int32_t length, int32_t mode);
  int32_t (*DsBindDone)(void* binding);
  // Fills the row buffer from the data set's current observation.
  int32_t (*DsFetchBound)(void* binding, void* rowBuffer);
  void (*DsBindFree)(void* binding);
  // Serves a request through the host's own reading.
  int32_t (*DsReadObs)(HostReaderRequest* request);
  // 1-based number of a variable, 0 when there is none.
  int32_t (*DsFindVar)(void* dataSet, const char* name, int32_t length);
  // The descriptor of a variable; null when there is no such variable.
  const HostVariableDescriptor* (*GetVarInfo)(void* dataSet, int32_t number);
  // Prepares the formatted values of the listed variables ('F').
  int32_t (*LoadVarFormats)(void* dataSet, int32_t kind, const int32_t* numbers, int32_t count);
  // Brackets the making of a utility copy.
  int32_t (*UtilDsBegin)(void** context, int32_t flags);
  int32_t (*UtilDsEnd)(void** context, int32_t flags);
  // Reports a failed read or write; severity 1 a note-level failure, 4 an error.
  void (*DsReadError)(const HostReaderRequest* request, int32_t status, int32_t severity);
  // Abandons an output that is not closed: its observations are dropped and
  // the data set it would have made (or replaced) is left as it was.
  int32_t (*DsDiscardOut)(void* writer);
};

// Library 39: utility files.
struct HostUtilFileLibVector {
  int32_t (*UtilClose)(void* handle, int32_t release);
  // Creates an empty temporary file named by `member` ("UTILITY") with flags
  // such as HostUtilRecordFile (host/utility_files.h); positioned at 0.
  int32_t (*UtilOpen)(void** handle, const char* member, int32_t memberLength, uint32_t flags);
  // Positions at byte `offset` (at most the size), or HostUtilSeekEnd.
  int32_t (*UtilSeek)(void* handle, int64_t offset);
  // Writes `length` bytes at the position, which moves past them.
  int32_t (*UtilWrite)(void* handle, const void* data, int64_t length);
  // Reads up to `length` bytes from the position: the count read, fewer
  // only at the end of the file; a negative status on failure.
  int64_t (*UtilRead)(void* handle, void* data, int64_t length);
  // The file's size in bytes.
  int64_t (*UtilSize)(void* handle);
};
