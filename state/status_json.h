// The operator's record as text, all of it in one include: the status file
// (status_document.h), a history entry (history_entry.h), an outcome in words
// (outcome_words.h), and times, digests and versions (record_text.h). A
// caller that needs one of them includes that one.
#pragma once

#include "state/history_entry.h"
#include "state/outcome_words.h"
#include "state/record_text.h"
#include "state/status_document.h"
