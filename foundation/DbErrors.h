// The MariaDB error numbers the service acts on, by the names of the client library
// (mysqld_error.h for the server's, errmsg.h for the client's), and the questions asked of
// them. No other file compares an error number with a number of its own.
#pragma once

#include <errmsg.h>
#include <mysqld_error.h>

namespace qx {

/// The row or key is there already (ER_DUP_ENTRY, ER_DUP_KEY): for an insert of rows the
/// gateway sent before, nothing is lost.
constexpr bool IsDuplicateKey(int error) { return error == ER_DUP_ENTRY || error == ER_DUP_KEY; }

/// The table does not exist (ER_NO_SUCH_TABLE).
constexpr bool IsNoSuchTable(int error) { return error == ER_NO_SUCH_TABLE; }

/// The table's definition file is unreadable (ER_NOT_FORM_FILE): the table is there, but
/// the server cannot open it until the file is put back.
constexpr bool IsBadDefinitionFile(int error) { return error == ER_NOT_FORM_FILE; }

/// The table cannot be used as it is: missing, or its definition file unreadable. Either
/// way it is made (or repaired) again before the rows are sent once more.
constexpr bool IsMissingTable(int error) { return IsNoSuchTable(error) || IsBadDefinitionFile(error); }

/// Deadlock (ER_LOCK_DEADLOCK) or lock wait time-out (ER_LOCK_WAIT_TIMEOUT): the server
/// rolled the work back because of other transactions; the same transaction may well pass
/// a moment later on the same connection.
constexpr bool IsLockConflict(int error) { return error == ER_LOCK_DEADLOCK || error == ER_LOCK_WAIT_TIMEOUT; }

/// Lost connection, server gone, connection killed, or a lock conflict: the statement (for
/// a lock conflict the whole transaction) was not applied and the server refused nothing
/// for its data, so sending the same work again later is right.
constexpr bool IsTransient(int error) {
  return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST || error == CR_SERVER_LOST_EXTENDED ||
         error == ER_CONNECTION_KILLED || IsLockConflict(error);
}

/// An error of the client library itself (errmsg.h): the connection broke or could not be
/// made, so whatever the statement was, the server refused nothing for its data.
constexpr bool IsClientError(int error) { return error >= CR_MIN_ERROR && error <= CR_MAX_ERROR; }

/// A server with statement-based binary logging refuses writes to InnoDB tables at read
/// committed (ER_BINLOG_STMT_MODE_AND_ROW_ENGINE); at repeatable read they pass.
constexpr bool IsStatementBinlogRefusal(int error) { return error == ER_BINLOG_STMT_MODE_AND_ROW_ENGINE; }

}  // namespace qx
