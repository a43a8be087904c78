-- Array churn: 10^6 tables of three numbers made and dropped; prints what they added up to.
local kept = 0
for i = 0, 999999 do
  local a = {i, i + 1, i + 2}
  kept = kept + a[3] - a[1]
end
print(kept)
