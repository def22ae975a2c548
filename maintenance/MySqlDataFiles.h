// The MySQL installation beside the service: where it is (mysql_path.ini in the parent folder
// of the program directory), the files of its server that the service looks at, and the
// growth of its InnoDB data files: when the last ibdata file has reached the limit, my.ini
// gets a new, automatically growing file after it, and the server is started again.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

/// The installation directory: the "path" of section "mysql" in mysql_path.ini of the parent
/// folder of the program directory, followed by "/MYSQL/MySQL Server 5.0" (no trailing '/');
/// empty when that file cannot be loaded. With `trace` the two lookups are written to the
/// daily log at level 4; callers that ask every turn of a loop pass false.
/// Reads the files again on every call. Any thread.
std::string FindMySqlDirectory(bool trace = true);

/// The server's settings file: the installation directory followed by "/my.ini"; empty when
/// there is no installation directory.
std::string MySqlSettingsPath(const std::string& installDir);

/// The pid file the server of this installation writes: "pid-file" of section "mysqld" in its
/// my.ini; empty when there is no my.ini or it names none. Reads the files on every call.
std::string MySqlPidFile(bool trace = false);

/// The server's data folder: "datadir" of section "mysqld" in the installation's my.ini, else
/// the installation directory followed by "/data"; empty without an installation directory.
/// The ibdata files lie here, and the database disk is the file system of this folder.
std::string MySqlDataDirectory(const std::string& installDir);

constexpr uint64_t kDataFileLimitMiB = 102400;  // the last data file grows no further
constexpr uint64_t kNewDataFileMiB = 16;        // the first size of the file that follows it

/// The limit DataFilesMustGrow compares with: kDataFileLimitMiB, or QX_TEST_DATA_FILE_LIMIT_MIB
/// of the environment (a positive number of MiB), or the value of SetDataFileLimitForTest.
uint64_t DataFileLimitMiB();
/// Tests only: replaces the limit (0 restores the above). Call while no pass runs.
void SetDataFileLimitForTest(uint64_t mib);

/// The number of entries of a data-file list (innodb_data_file_path): 1, plus one for every
/// ';' that is not at position 0.
int CountDataFiles(const std::string& list);

/// The list after a growth: the current last file keeps `lastMiB`, and a file of
/// kNewDataFileMiB that grows automatically follows it.
///   "ibdata1:10M:autoextend", 102400            -> "ibdata1:102400M;ibdata2:16M:autoextend"
///   "ibdata1:2000M;ibdata2:10M:autoextend", 150000
///                                  -> "ibdata1:2000M;ibdata2:150000M;ibdata3:16M:autoextend"
std::string GrownDataFileList(const std::string& list, uint64_t lastMiB);

/// Measures the size of the last data file and the free space of the database disk, both in
/// MiB. 0, or -1 when the disk cannot be measured (the outputs are then unchanged).
int MeasureDataFiles(uint64_t* lastMiB, uint64_t* diskFreeMiB);

/// True when the last data file has reached DataFileLimitMiB. Supervision loop.
bool DataFilesMustGrow();

/// Rewrites the innodb_data_file_path line of my.ini (and nothing else of the file) for one
/// more data file, after copying my.ini to my.ini.bak; the new text goes to a temporary file
/// that replaces my.ini by a rename. True when my.ini was rewritten. REQUIRES: the server is
/// stopped. Supervision loop.
bool GrowDataFiles();

/// Runs MySqlStartCommand and waits until the server answers. When it does not and
/// `restoreOnFailure` is set (my.ini was just rewritten), the server is stopped, the backup is
/// copied back over my.ini and the server is started again with it. True when the server
/// answers after the first start. Supervision loop.
bool StartMySql(bool restoreOnFailure);

/// What the server says of lower_case_table_names. The service compares upper-cased table
/// names and drops tables by names it forms in either case, so it needs 1 (names stored in
/// lower case, compared without case).
enum class TableNameCase { kFolded, kUnknown, kCaseSensitive };
/// Asks the server with `user` and `password` (no default database). kUnknown when the
/// server cannot be reached or does not say; `value` gets what it said. Any thread.
TableNameCase CheckTableNameCase(const std::string& user, const std::string& password, std::string* value);

/// Tests only: how long StartMySql waits for the server to answer (0 restores 120 s).
void SetServerAnswerWaitForTest(uint32_t ms);

}  // namespace qx
