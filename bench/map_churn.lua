-- Map churn: 10^6 tables of three string keys made and dropped; prints what their "b"
-- entries added up to.
local sum = 0
for i = 0, 999999 do
  local m = {a = i, b = i + 1, c = i}
  sum = sum + m.b
end
print(string.format("%d", sum))
