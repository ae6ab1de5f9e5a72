// PKWARE implode decoding.
#pragma once

int explode();
