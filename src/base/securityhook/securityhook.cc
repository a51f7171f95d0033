/*
 * Keeps one replaceable checker for file operations and one for dials, and answers OK while the
 * matching slot is empty.
 */
#include "base/securityhook/securityhook.h"

#include <atomic>

namespace qcm::base::securityhook {
namespace {
std::atomic<FileCheckHook> file_check{nullptr};
std::atomic<DialHook> dial_check{nullptr};
}  // namespace

void SetFileCheckHook(FileCheckHook hook) { file_check.store(hook); }
void SetDialHook(DialHook hook) { dial_check.store(hook); }

Status CheckFileOperation(int op, std::string_view path, int64_t number,
                          std::span<const std::string> extra) {
  // One load serves both the test and the call, so a concurrent reset to nullptr cannot come
  // between them.
  FileCheckHook hook = file_check.load();
  return hook ? hook(op, path, number, extra) : Status();
}

Status CheckNetConnection(std::string_view network, std::string_view address) {
  DialHook hook = dial_check.load();
  return hook ? hook(network, address) : Status();
}

}  // namespace qcm::base::securityhook
