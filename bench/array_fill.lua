-- Array fill and sum over 10^7 numbers: 160 tables of 250 rows of 250 numbers, row[k] := k,
-- then every number summed; prints the sum.
local a = {}
for i = 1, 160 do
  local m = {}
  a[i] = m
  for j = 1, 250 do
    local row = {}
    m[j] = row
    for k = 0, 249 do row[k + 1] = k end
  end
end
local total = 0
for i = 1, 160 do
  local m = a[i]
  for j = 1, 250 do
    local row = m[j]
    for k = 1, 250 do total = total + row[k] end
  end
end
print(total)
