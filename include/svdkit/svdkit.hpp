// The whole public API of svdkit.
#pragma once

#include "batch.hpp"
#include "error.hpp"
#include "matrix.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "qr.hpp"
#include "solve.hpp"
#include "svd.hpp"
#include "svds.hpp"
#include "version.hpp"
