// What the stored data occupies: the size registers of all account databases, the InnoDB
// data files of the server's datadir, and the unused space inside those files.
#pragma once

#include <cstdint>

namespace qx {

class CDbConnection;

/// The sum of the "size" column of every account database's tableinfo (each register cleaned
/// first); the connection's current database changes. 0 for a database that cannot be used.
uint64_t TotalTableSize(CDbConnection& db);

/// The summed size of the ibdata files in the server's datadir; 0 when there are none.
uint64_t DataFileSize();

/// DataFileSize minus TotalTableSize; 0 (with a level-4 record) when the tables add up to
/// more than the files.
uint64_t InnoDbFreeSpace(CDbConnection& db);

}  // namespace qx
