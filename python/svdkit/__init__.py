"""svdkit: singular value decomposition and least squares, the same bits on every machine.

NumPy's ``numpy.linalg`` interface for real matrices (``svd``, ``lstsq``, ``pinv``,
``matrix_rank``, ``cond``; stacked ``(..., M, N)`` input decomposed in parallel) computed
by the svdkit C++ library, whose results are fixed to the last bit: the same on every
run, thread count and machine. Replace ``np.linalg.svd(a)`` by ``svdkit.svd(a)``.

Beyond NumPy: keyword-only ``algorithm=`` (``"classic"``, the default, or ``"blocked"``;
each with bits of its own), ``engine=``, ``threads=`` and ``sorted=`` options, and
``svdkit.decompose(a)``, a decomposition kept for solves, rank and condition number. The
GIL is released during every computation, and Ctrl-C interrupts a long one (it raises
KeyboardInterrupt within a fraction of a second).
"""

from ._linalg import (Decomposition, LinAlgError, cond, decompose, lstsq, matrix_rank, pinv,
                      svd)
from ._svds import svds
from ._svdkit import version as _version

__version__ = _version()

__all__ = ["svd", "lstsq", "pinv", "matrix_rank", "cond", "decompose", "Decomposition",
           "LinAlgError", "svds", "__version__"]
