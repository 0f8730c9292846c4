// DES block cipher (FIPS 46-3) with its key schedule. The schedule belongs to the caller, and
// any number of threads may use one at once.
#ifndef KIVO_D3DES_H
#define KIVO_D3DES_H

#include "types.h"

// Direction of a key schedule.
#define EN0 0  // encrypt
#define DE1 1  // decrypt

// Number of 32-bit words in one key schedule: two per round, 16 rounds.
inline constexpr int DES_SCHEDULE_WORDS = 32;

typedef struct s_desKeySchedule {
    INT32U words[DES_SCHEDULE_WORDS];
} t_desKeySchedule;

// Builds the schedule of the 8-byte `key` (parity bits ignored) for encryption (`edf` EN0) or
// decryption (`edf` DE1; any non-zero value decrypts).
void DesScheduleMake(t_desKeySchedule* schedule, const INT8U* key, INT16S edf);
// Runs one 8-byte block through `schedule`; `inblock` and `outblock` may be the same buffer.
void DesScheduleRun(const t_desKeySchedule* schedule, const INT8U* inblock, INT8U* outblock);

#endif
