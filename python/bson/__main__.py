"""``python -m bson``: dump, load and validate BSON streams (see `bson._cli`)."""

from bson._cli import main

raise SystemExit(main())
