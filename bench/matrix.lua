-- Matrix product of two 250×250 matrices held as tables of rows: a[i][j] = i + j,
-- b[i][j] = i - j, c = a × b; prints the sum of c's elements.
local n = 250
local a, b, c = {}, {}, {}
for i = 0, n - 1 do
  local ra, rb, rc = {}, {}, {}
  for j = 0, n - 1 do
    ra[j + 1] = i + j
    rb[j + 1] = i - j
    rc[j + 1] = 0
  end
  a[i + 1], b[i + 1], c[i + 1] = ra, rb, rc
end
for i = 1, n do
  local ai, ci = a[i], c[i]
  for j = 1, n do
    local s = 0
    for k = 1, n do s = s + ai[k] * b[k][j] end
    ci[j] = s
  end
end
local total = 0
for i = 1, n do
  local ci = c[i]
  for j = 1, n do total = total + ci[j] end
end
print(total)
