"""``python -m bson``: dump, load, validate and convert BSON streams (see `bson._cli`)."""

from bson._cli import main

raise SystemExit(main())
