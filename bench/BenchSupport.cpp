// The benchmarks' database access, scratch program directories and source paths.
#include "bench/BenchSupport.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/DbConnection.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qxbench {
namespace {

// Callback for nftw: remove() unlinks files and deletes empty folders. A nonzero return ends the
// walk, so the first failure leaves the rest of the tree.
int RemoveOne(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

}  // namespace

bool BenchDbAvailable() { return qxdev::PrivateDbAvailable(); }

std::string BenchDbPassword() { return qxdev::PrivateDbPassword(); }

void InitRootConnection(qx::CDbConnection& db, const std::string& database) {
  qxdev::InitPrivateRootConnection(db, database);
}

std::string SourcePath(const std::string& relative) { return std::string(QX_SOURCE_DIR) + "/" + relative; }

// FTW_DEPTH visits a folder after its contents, so it is empty when removed; FTW_PHYS removes a
// link itself, not its target.
void RemoveTree(const std::string& path) { ::nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

CBenchHome::CBenchHome() : previous_(qx::ProgramDirectory()) {
  char name[] = "/tmp/qxbench.XXXXXX";
  // mkdtemp replaces the X's in place, hence the writable array.
  if (!::mkdtemp(name)) {
    std::fprintf(stderr, "cannot make a folder below /tmp\n");
    std::exit(1);
  }
  dir_ = std::string(name) + "/";
  qx::SetProgramDirectory(dir_);
}

CBenchHome::~CBenchHome() {
  RemoveTree(dir_);
  // Restores what the constructor saved, so nested homes must end in reverse order.
  qx::SetProgramDirectory(previous_);
}

std::string CBenchHome::path(const std::string& relative) const { return dir_ + qx::ToNativeSeparators(relative); }

void CBenchHome::writeFile(const std::string& relative, const std::string& content) const {
  const std::string p = path(relative);
  qx::MakeDirectories(qx::DirectoryOf(p));
  qx::WriteWholeFile(p, content);
}

// Prefix "qxbenchfold" in process 4242 gives "qxbenchfold_4242"; databases alive together in one
// process need different prefixes.
CBenchDatabase::CBenchDatabase(const std::string& prefix) : CPrivateDatabase(prefix + "_" + std::to_string(::getpid())) {}

}  // namespace qxbench
