// Priority of a log line, compared against the configured log level: a line is
// written when its priority is at or below the level.
#pragma once

enum TMsgPriority { mpLow = 0, mpMedium = 1, mpHigh = 2 };
