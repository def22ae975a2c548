// The two registers of every account database: the size register "TableInfo" (name, size
// of each table) and the attachment register "AttachInfo" (table_name, file_size, file_del
// of each attachment day).
#pragma once

#include <cstdint>
#include <string>

namespace qx {

class CAttachWatermarks;
class CDbConnection;
struct AccountRecord;

/// Deletes the "TableInfo" rows whose table no longer exists in the connection's current
/// database. When the table list cannot be read nothing is deleted. Any thread (the caller's
/// connection).
void CleanSizeRegister(CDbConnection& db);

/// Rebuilds "TableInfo" of every account database from the server's table status (the
/// aggregation tables "mem..." left out). Supervision loop.
void CollectTableSizes();

/// The retention pass's attachment register pass for one account whose database is the
/// connection's current one: removes the folders of the days marked file_del, counts the
/// sizes of the days from `watermark` on (rounded to *allocationUnit, which is measured
/// afresh from the attachment file system), moves the account's watermark, cleans the size
/// register and closes the connection. Controller thread.
void PassAttachmentRegister(CDbConnection& db, const AccountRecord& account, uint32_t watermark,
                            CAttachWatermarks& watermarks, uint32_t* allocationUnit);

/// The percentage mode's form for account database `database` (made the connection's
/// current one): all days, or only `date` when it is above 1899; plain sizes; the size
/// register is not cleaned and the connection stays open. Controller thread.
void PassAttachmentRegisterOfDatabase(CDbConnection& db, const std::string& database, const std::string& accountName,
                                      int date, CAttachWatermarks& watermarks);

}  // namespace qx
