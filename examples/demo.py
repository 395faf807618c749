"""A first tour of quorant: add vectors, read them back, search, and see refused calls."""
import quorant

idx = quorant.VectorIndex()
for v in ([0.0, 0.0], [3.0, 4.0], [1.0, 1.0]):
    idx.add_vector(v)
print("vector 1:", idx.get_vector(1))
print("2 nearest to (0, 0):", idx.search([0.0, 0.0], k=2))

for label, call in [
    ("wrong dimension", lambda: idx.add_vector([1.0, 2.0, 3.0])),
    ("id out of range", lambda: idx.get_vector(3)),
    ("float id", lambda: idx.get_vector(1.0)),
]:
    try:
        call()
    except (RuntimeError, IndexError, TypeError) as e:
        print(f"{label}: {type(e).__name__}: {str(e).splitlines()[0]}")
