// Standard DES on the shared engine: FIPS bit numbering and the published S-box rows.
#include "foundation/ValueDes.h"

#include <algorithm>

#include "foundation/DesCore.h"

namespace qx {

void CValueDes::DecryptBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]) {
  des::Schedule schedule = des::ReverseSchedule(des::MakeSchedule(des::Numbering::kMsbFirst, key));
  std::copy(schedule.begin(), schedule.end(), m_Schedule);
  des::Block<des::Numbering::kMsbFirst>(des::kStandardSp, m_Schedule, in, out);
}

void CValueDes::EncryptBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]) {
  des::Schedule schedule = des::MakeSchedule(des::Numbering::kMsbFirst, key);
  std::copy(schedule.begin(), schedule.end(), m_Schedule);
  des::Block<des::Numbering::kMsbFirst>(des::kStandardSp, m_Schedule, in, out);
}

}  // namespace qx
