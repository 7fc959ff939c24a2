// The built-in fallback signature list: the only place its rows are written.
// It is in force from the monitor's start until the backend first delivers a
// usable list, and is never merged with a downloaded one.
//
// Rows: well-known memory editors and scanners (severity 5: the monitor
// reacts), debuggers and process inspectors (severity 3: reported only, since
// players run them for ordinary reasons) and libraries that inject code into
// the Java process (severity 5). Patterns may be written in any case; they
// are lowered when the database is built. Ids are BUILTIN_ID_BASE + row number
// and never change meaning: a row that goes away leaves its number unused.
#include "security/signature_db.h"

namespace qor::security {

SignatureDb builtin_signature_db() {
  using enum DetectionType;
  return SignatureDb({
      // Memory editors and scanners.
      {BUILTIN_ID_BASE + 1, process_name, "cheatengine", "Cheat Engine", 5},
      {BUILTIN_ID_BASE + 2, window_title, "Cheat Engine", "Cheat Engine", 5},
      {BUILTIN_ID_BASE + 3, process_name, "scanmem", "scanmem", 5},
      {BUILTIN_ID_BASE + 4, process_name, "GameConqueror", "GameConqueror", 5},
      {BUILTIN_ID_BASE + 5, process_name, "artmoney", "ArtMoney", 5},
      // Debuggers and process inspectors.
      {BUILTIN_ID_BASE + 6, process_name, "x64dbg", "x64dbg", 3},
      {BUILTIN_ID_BASE + 7, window_class, "OllyDbg", "OllyDbg", 3},
      {BUILTIN_ID_BASE + 8, process_path, "ProcessHacker", "Process Hacker", 3},
      // Code injected into the Java process.
      {BUILTIN_ID_BASE + 9, jvm_module_name, "jnihook", "JNI hook library", 5},
      {BUILTIN_ID_BASE + 10, jvm_module_name, "libinject", "Generic injector library", 5},
  });
}

}  // namespace qor::security
