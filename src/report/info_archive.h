// Lystrel report of the end-of-central-directory record.
#pragma once

int ly_end_central();
